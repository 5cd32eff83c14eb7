/* The yardstick of the asset requests: a bare WebKitGTK window that serves the same front end,
 * already decoded, from a folder on disk through the same scheme, answering each request at
 * once on the main thread: open, fstat, read into an uninitialised buffer of the file's size,
 * and a response with the same headers as the shell's (Content-Type, Access-Control-Allow-Origin).
 *   bare-asset-window <folder> */
#include <fcntl.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static const char* root;

static const char* content_type(const char* path) {
    static const char* const kinds[][2] = {
        {".js", "text/javascript"}, {".css", "text/css"}, {".png", "image/png"}, {".svg", "image/svg+xml"},
        {".txt", "text/plain"}, {".woff", "application/font-woff"}, {".woff2", "application/font-woff"},
        {".ttf", "application/font-sfnt"}};
    const char* dot = strrchr(path, '.');
    for (size_t i = 0; dot && i < sizeof kinds / sizeof kinds[0]; ++i) {
        if (strcmp(dot, kinds[i][0]) == 0) return kinds[i][1];
    }
    return "text/html";
}

/* The whole file in a buffer of its size, not zero-filled first; NULL when it cannot be read. */
static GBytes* read_file(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return NULL;
    struct stat st;
    GBytes* bytes = NULL;
    if (fstat(fd, &st) == 0) {
        size_t size = (size_t)st.st_size, got = 0;
        guint8* data = g_malloc(size ? size : 1);
        ssize_t n = 0;
        while (got < size && (n = read(fd, data + got, size - got)) > 0) got += (size_t)n;
        if (got == size) bytes = g_bytes_new_take(data, size);
        else g_free(data);
    }
    close(fd);
    return bytes;
}

static void serve(WebKitURISchemeRequest* request, gpointer unused) {
    (void)unused;
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (!path || !path[0] || strcmp(path, "/") == 0) path = "/index.html";
    char file[4096];
    snprintf(file, sizeof file, "%s%s", root, path);
    GBytes* bytes = read_file(file);
    if (!bytes) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const char* type = content_type(path);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, (gint64)g_bytes_get_size(bytes));
    webkit_uri_scheme_response_set_status(response, 200, NULL);
    webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "quenda://localhost");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    root = argv[1];
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "quenda", serve, NULL, NULL);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "quenda");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quenda");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    gtk_window_set_title(GTK_WINDOW(window), "Quenda Code");
    GtkWidget* view = g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, NULL);
    webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), FALSE);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "quenda://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
