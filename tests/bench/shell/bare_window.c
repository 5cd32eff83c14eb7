/* A bare WebKitGTK window: the same page, served from a folder through the same scheme, and a
 * message handler with reply that answers at once. The yardstick for the shell's figures. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

/* Set from argv[1] in main before the view loads anything; serve resolves every requested path
   under this folder. */
static const char* root;

static void serve(WebKitURISchemeRequest* request, gpointer data) {
    (void)data;
    const char* path = webkit_uri_scheme_request_get_path(request);
    /* An empty path, a NULL one or just "/" maps to index.html; otherwise the leading slash is
       dropped, so "/static/app.js" becomes <root>/static/app.js. */
    gchar* file = g_build_filename(root, (path && path[1]) ? path + 1 : "index.html", NULL);
    gchar* contents = NULL;
    gsize length = 0;
    /* Any read failure, not only a missing file, is answered as not found. */
    if (!g_file_get_contents(file, &contents, &length, NULL)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    } else {
        /* The stream takes ownership of contents and frees it with g_free, so contents is not
           freed here. */
        GInputStream* stream = g_memory_input_stream_new_from_data(contents, (gssize)length, g_free);
        webkit_uri_scheme_request_finish(request, stream, (gint64)length,
                                         g_str_has_suffix(file, ".js") ? "text/javascript" : "text/html");
        g_object_unref(stream);
    }
    g_free(file);
}

static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    (void)manager;
    (void)data;
    gchar* text = jsc_value_to_string(value);
    /* Replies immediately with the message's own text through the error path, so the page's call
       settles as soon as the message arrives. */
    webkit_script_message_reply_return_error_message(reply, text);
    g_free(text);
    /* TRUE marks the message as handled, since the reply has already been given. */
    return TRUE;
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
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", NULL);
    /* The signal detail must match the name "bench" registered above, or the handler is never
       called. */
    g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_message), NULL);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    gtk_window_set_title(GTK_WINDOW(window), "Quenda Code");
    /* The context and content manager are passed at construction, so the view uses the scheme and
       handler registered on them. */
    GtkWidget* view = g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, NULL);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "quenda://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
