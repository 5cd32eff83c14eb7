/* A probe loaded into a program with LD_PRELOAD: times every request of a custom URI scheme from
 * the moment WebKit hands it to the program's handler to the moment the program's call that
 * finishes it returns, whichever thread that is on and however long the answer took to make.
 * Writes one line per finished request to the file named by QUENDA_ASSET_PROBE_OUT:
 *   <start ns> <finish ns> <finished within the handler's call: 1/0> <uri>
 * The line is written after the finish is timed. The program itself is not changed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

typedef struct {
    WebKitURISchemeRequestCallback callback;
    gpointer data;
} Handler;

typedef struct {
    uint64_t start_ns;
    int in_handler;
} Start;

static int out_fd = -1;
static GQuark start_quark;

static uint64_t now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static void init_output(void) {
    const char* path = getenv("QUENDA_ASSET_PROBE_OUT");
    if (path) out_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    start_quark = g_quark_from_static_string("quenda-asset-probe-start");
}

static void open_output(void) {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, init_output);
}

static void on_request(WebKitURISchemeRequest* request, gpointer data) {
    const Handler* handler = data;
    Start* start = g_new(Start, 1);
    start->in_handler = 1;
    g_object_set_qdata_full(G_OBJECT(request), start_quark, start, g_free);
    g_object_ref(request);
    start->start_ns = now_ns(); /* last, so that the probe's own work is not counted */
    handler->callback(request, handler->data);
    start->in_handler = 0;
    g_object_unref(request);
}

static void record(WebKitURISchemeRequest* request, uint64_t finish_ns) {
    const Start* start = g_object_get_qdata(G_OBJECT(request), start_quark);
    if (out_fd < 0 || start == NULL) return;
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    char line[4096];
    int n = snprintf(line, sizeof line, "%llu %llu %d %s\n", (unsigned long long)start->start_ns,
                     (unsigned long long)finish_ns, start->in_handler, uri ? uri : "");
    if (n > 0 && write(out_fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1) < 0) return;
}

void webkit_web_context_register_uri_scheme(WebKitWebContext* context, const gchar* scheme,
                                            WebKitURISchemeRequestCallback callback, gpointer user_data,
                                            GDestroyNotify user_data_destroy_func) {
    typedef void (*Real)(WebKitWebContext*, const gchar*, WebKitURISchemeRequestCallback, gpointer, GDestroyNotify);
    Real real = (Real)dlsym(RTLD_NEXT, "webkit_web_context_register_uri_scheme");
    open_output();
    Handler* handler = g_new(Handler, 1); /* lives as long as the scheme does: the process */
    handler->callback = callback;
    handler->data = user_data;
    (void)user_data_destroy_func; /* never called: both programs keep their scheme for good */
    real(context, scheme, on_request, handler, NULL);
}

void webkit_uri_scheme_request_finish_with_response(WebKitURISchemeRequest* request,
                                                    WebKitURISchemeResponse* response) {
    typedef void (*Real)(WebKitURISchemeRequest*, WebKitURISchemeResponse*);
    static Real real;
    if (!real) real = (Real)dlsym(RTLD_NEXT, "webkit_uri_scheme_request_finish_with_response");
    g_object_ref(request);
    real(request, response);
    const uint64_t finish_ns = now_ns();
    record(request, finish_ns);
    g_object_unref(request);
}

void webkit_uri_scheme_request_finish(WebKitURISchemeRequest* request, GInputStream* stream, gint64 stream_length,
                                      const gchar* content_type) {
    typedef void (*Real)(WebKitURISchemeRequest*, GInputStream*, gint64, const gchar*);
    static Real real;
    if (!real) real = (Real)dlsym(RTLD_NEXT, "webkit_uri_scheme_request_finish");
    g_object_ref(request);
    real(request, stream, stream_length, content_type);
    const uint64_t finish_ns = now_ns();
    record(request, finish_ns);
    g_object_unref(request);
}
