/* A small GTK 3 window that photographs itself: a label (text through
 * fontconfig and the fonts it finds), an icon looked up by name in the icon
 * theme (an SVG read by gdk-pixbuf's loader, a PNG from the legacy tree), and
 * a button. After its first complete frame it saves the window as a PNG to
 * argv[1] and exits 0; any failure exits 1 with one line.
 *
 * The development headers are not installed on purpose (they pull in dozens of
 * packages): the few functions used are declared here with opaque pointers
 * and the program links against the runtime sonames.
 *
 * Deterministic by construction: a fixed size that nothing can change (no
 * window manager runs under the test's X server, and the window is not
 * resizable), no blinking cursor, no animations, and the picture taken in an
 * idle after the first draw rather than after a fixed wait. */
#include <stdio.h>
#include <stdlib.h>

typedef int gboolean;
typedef void* gpointer;
typedef struct {
    unsigned domain;
    int code;
    char* message;
} GError;

extern void gtk_init(int* argc, char*** argv);
extern gpointer gtk_window_new(int type);
extern void gtk_window_set_title(gpointer window, const char* title);
extern void gtk_window_set_resizable(gpointer window, gboolean resizable);
extern void gtk_widget_set_size_request(gpointer widget, int width, int height);
extern gpointer gtk_box_new(int orientation, int spacing);
extern void gtk_box_pack_start(gpointer box, gpointer child, gboolean expand, gboolean fill, unsigned padding);
extern void gtk_container_set_border_width(gpointer container, unsigned width);
extern void gtk_container_add(gpointer container, gpointer widget);
extern gpointer gtk_label_new(const char* text);
extern gpointer gtk_image_new_from_icon_name(const char* name, int size);
extern void gtk_image_set_pixel_size(gpointer image, int pixel_size);
extern gpointer gtk_button_new_with_label(const char* label);
extern void gtk_widget_show_all(gpointer widget);
extern gpointer gtk_widget_get_window(gpointer widget);
extern gpointer gtk_settings_get_default(void);
extern void gtk_main(void);
extern void gtk_main_quit(void);
extern int gdk_window_get_width(gpointer window);
extern int gdk_window_get_height(gpointer window);
extern gpointer gdk_pixbuf_get_from_window(gpointer window, int x, int y, int width, int height);
extern gboolean gdk_pixbuf_save(gpointer pixbuf, const char* filename, const char* type, GError** error, ...);
extern unsigned long g_signal_connect_data(gpointer instance, const char* signal, void (*handler)(void),
                                           gpointer data, void (*destroy)(void), int flags);
extern unsigned g_idle_add(gboolean (*function)(gpointer), gpointer data);
extern void g_object_set(gpointer object, const char* first_property, ...);
extern void g_object_unref(gpointer object);

enum { WINDOW_TOPLEVEL = 0, ORIENTATION_VERTICAL = 1, ICON_SIZE_DIALOG = 6, CONNECT_AFTER = 1 };
enum { WIDTH = 240, HEIGHT = 220 };

static const char* output;
static gpointer window;
static int status = 1;
static int photographed;

static gboolean photograph(gpointer unused)
{
    (void)unused;
    gpointer shown = gtk_widget_get_window(window);
    const int width = gdk_window_get_width(shown), height = gdk_window_get_height(shown);
    gpointer pixbuf = gdk_pixbuf_get_from_window(shown, 0, 0, width, height);
    GError* error = NULL;
    if (pixbuf == NULL)
        fprintf(stderr, "gtk_window: cannot read back the window (%dx%d)\n", width, height);
    else if (!gdk_pixbuf_save(pixbuf, output, "png", &error, NULL))
        fprintf(stderr, "gtk_window: cannot save %s: %s\n", output, error ? error->message : "unknown error");
    else
        status = 0;
    if (pixbuf != NULL)
        g_object_unref(pixbuf);
    gtk_main_quit();
    return 0;
}

/* Runs after the window's own handlers drew every child: the frame is
 * complete once this dispatch ends, so the idle that follows sees it. */
static gboolean drawn(gpointer widget, gpointer cairo, gpointer data)
{
    (void)widget, (void)cairo, (void)data;
    if (!photographed) {
        photographed = 1;
        g_idle_add(photograph, NULL);
    }
    return 0;
}

static void closed(void)
{
    gtk_main_quit();
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: gtk_window OUTPUT.png\n");
        return 2;
    }
    output = argv[1];
    gtk_init(&argc, &argv);
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", 0, "gtk-enable-animations", 0, NULL);

    window = gtk_window_new(WINDOW_TOPLEVEL);
    gtk_window_set_title(window, "zirven");
    gtk_widget_set_size_request(window, WIDTH, HEIGHT);
    gtk_window_set_resizable(window, 0);
    gpointer box = gtk_box_new(ORIENTATION_VERTICAL, 6);
    gtk_container_set_border_width(box, 8);
    gtk_box_pack_start(box, gtk_label_new("Zirven: fonts, icons, Ünïcödé"), 0, 0, 0);
    /* Found as a PNG in the theme's legacy tree at the dialog size. */
    gtk_box_pack_start(box, gtk_image_new_from_icon_name("dialog-information", ICON_SIZE_DIALOG), 0, 0, 0);
    /* 40 pixels: no fixed-size directory of the theme holds it, so the
     * scalable SVG is drawn by gdk-pixbuf's SVG loader. */
    gpointer symbolic = gtk_image_new_from_icon_name("dialog-information-symbolic", ICON_SIZE_DIALOG);
    gtk_image_set_pixel_size(symbolic, 40);
    gtk_box_pack_start(box, symbolic, 0, 0, 0);
    gtk_box_pack_start(box, gtk_button_new_with_label("Close"), 0, 0, 0);
    gtk_container_add(window, box);
    g_signal_connect_data(window, "draw", (void (*)(void))drawn, NULL, NULL, CONNECT_AFTER);
    g_signal_connect_data(window, "destroy", closed, NULL, NULL, 0);
    gtk_widget_show_all(window);
    gtk_main();
    return status;
}
