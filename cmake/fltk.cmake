# FLTK as one imported target for every FLTK user in the tree (Debian's own FLTKConfig.cmake names a
# library path that does not exist, so it is found here by hand, once).
find_path(FLTK_INCLUDE_DIR FL/Fl.H REQUIRED)
find_library(FLTK_LIBRARY fltk REQUIRED)
add_library(FLTK::FLTK UNKNOWN IMPORTED GLOBAL)
set_target_properties(FLTK::FLTK PROPERTIES IMPORTED_LOCATION ${FLTK_LIBRARY}
                                            INTERFACE_INCLUDE_DIRECTORIES ${FLTK_INCLUDE_DIR})
find_package(X11 REQUIRED)
find_package(Fontconfig REQUIRED)
