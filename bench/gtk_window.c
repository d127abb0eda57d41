/* gtk-window: Pelorin's window content written plainly in GTK 3, which reads to screen readers
   itself: the yardstick for the cost of Pelorin's accessibility. */
#include <gtk/gtk.h>

struct Control {
    int x, y, w, h;
    const char* text;
    int button, focused;
};

/* The main window's client area at 96 dpi: three labels and three buttons, the focus on the middle one. */
static const struct Control controls[] = {
    {8, 8, 140, 13, "Which Main.scm do you want", 0, 0},
    {8, 24, 35, 13, "to use?", 0, 0},
    {24, 168, 126, 13, "Switch, and you are set.", 0, 0},
    {16, 48, 137, 33, "org.main.scm", 1, 0},
    {16, 88, 137, 33, "vusk.main.scm", 1, 1},
    {16, 128, 137, 33, "qeb.main.scm", 1, 0},
};

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    /* Pelorin's face and size, 8 pt Liberation Sans, so that both windows hold the same text. */
    g_object_set(gtk_settings_get_default(), "gtk-font-name", "Liberation Sans 8", NULL);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Pelorin");
    gtk_window_move(GTK_WINDOW(window), 192, 107);
    gtk_window_set_default_size(GTK_WINDOW(window), 171, 183);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    GtkWidget* fixed = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(window), fixed);
    GtkWidget* focused = NULL;
    for (size_t i = 0; i < sizeof controls / sizeof controls[0]; ++i) {
        const struct Control* control = &controls[i];
        GtkWidget* widget = control->button ? gtk_button_new_with_label(control->text) : gtk_label_new(control->text);
        if (!control->button)
            gtk_label_set_xalign(GTK_LABEL(widget), 0);
        gtk_widget_set_size_request(widget, control->w, control->h);
        gtk_fixed_put(GTK_FIXED(fixed), widget, control->x, control->y);
        if (control->focused)
            focused = widget;
    }
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(focused);
    gtk_main();
    return 0;
}
