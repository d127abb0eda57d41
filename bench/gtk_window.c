/* gtk-window: Pelorin's window content written plainly in GTK 3, which reads to screen readers
   itself: the yardstick for the cost of Pelorin's accessibility. */
#include <gtk/gtk.h>

/* The main window's labels and buttons at 96 dpi, as Pelorin stores them; the focus on the first
   button in tab order. */
#include "form1_layout.h"

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    /* Pelorin's face and size, 8 pt Liberation Sans, so that both windows hold the same text. */
    g_object_set(gtk_settings_get_default(), "gtk-font-name", "Liberation Sans 8", NULL);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), FORM1_CAPTION);
    gtk_window_move(GTK_WINDOW(window), FORM1_LEFT, FORM1_TOP);
    gtk_window_set_default_size(GTK_WINDOW(window), FORM1_CLIENT_WIDTH, FORM1_CLIENT_HEIGHT);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    GtkWidget* fixed = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(window), fixed);
    GtkWidget* focused = NULL;
    for (size_t i = 0; i < sizeof form1_controls / sizeof form1_controls[0]; ++i) {
        const int button = form1_controls[i].tab_order >= 0;
        const char* text = form1_controls[i].text;
        GtkWidget* widget = button ? gtk_button_new_with_label(text) : gtk_label_new(text);
        if (!button)
            gtk_label_set_xalign(GTK_LABEL(widget), 0);
        gtk_widget_set_size_request(widget, form1_controls[i].w, form1_controls[i].h);
        gtk_fixed_put(GTK_FIXED(fixed), widget, form1_controls[i].x, form1_controls[i].y);
        if (form1_controls[i].tab_order == 0)
            focused = widget;
    }
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(focused);
    gtk_main();
    return 0;
}
