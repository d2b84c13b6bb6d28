/*
 * Listens on a Unix socket named by an environment variable and lets a test process drive the main
 * window with newline-delimited JSON requests. start_automation sets up a GLib socket service
 * whose incoming handler wraps each accepted connection in a Connection. A Connection reads one
 * line at a time on the main loop, dispatches it by its "op" field and writes one JSON answer line
 * that echoes the request's id. Every window lookup goes through main_window, which picks the
 * first toplevel holding a web view. Script evaluations answer later from on_evaluated, so their
 * answers can come after answers to later requests.
 */
#include "automation.hpp"

#include <gdk/gdkx.h>
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

namespace vexa::testing {

namespace {

using nlohmann::json;

// Walks GTK's toplevel list and stops at the first window whose child is a web view. The list must
// be freed here, but its windows are not owned. Returns nullptr when no such window exists, and
// each handler turns that into a failure answer.
GtkWindow* main_window() {
    GList* windows = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* item = windows; item && !found; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (WEBKIT_IS_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)))) found = window;
    }
    g_list_free(windows);
    return found;
}

// A null window gives a null view instead of a cast of a missing child.
WebKitWebView* main_view() {
    GtkWindow* window = main_window();
    return window ? WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window))) : nullptr;
}

// One connection: reads request lines in turn and writes one answer line per request. It is kept
// for the program's life (a test holds one or two), so a script that ends after its test left
// never finds it gone.
struct Connection {
    // Holds its own reference, so the borrowed output stream and the wrapped input stream stay
    // valid for the Connection's whole life.
    GSocketConnection* socket;
    GDataInputStream* input;
    GOutputStream* output;
    // Set once the peer has gone. From then on write_line drops every answer, including results of
    // scripts still running.
    bool closed = false;

    explicit Connection(GSocketConnection* connection)
        : socket(G_SOCKET_CONNECTION(g_object_ref(connection))),
          input(g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)))),
          output(g_io_stream_get_output_stream(G_IO_STREAM(connection))) {}

    // The trailing newline is what frames one answer for the test. The write blocks until all
    // bytes are out, and a failed write is not reported.
    void write_line(const std::string& text) {
        if (closed) return;
        const std::string line = text + "\n";
        g_output_stream_write_all(output, line.data(), line.size(), nullptr, nullptr, nullptr);
    }
    void answer(const json& reply) { write_line(reply.dump()); }
    // The id may be null when the request line could not be read as an object.
    void fail(const json& id, const std::string& error) { answer({{"id", id}, {"ok", false}, {"error", error}}); }

    // A result as the page's engine wrote it in JSON. The engine writes a lone surrogate as a \uD800
    // escape, which JSON allows and the JSON library here refuses to read, so the text is passed on
    // as it is rather than read again.
    void answer_value(const json& id, const std::string& value_json) {
        // Built by string joining so the engine's JSON text passes through untouched. For example,
        // id 7 and value_json "\"a\"" give {"id":7,"ok":true,"value":"a"}.
        write_line("{\"id\":" + id.dump() + ",\"ok\":true,\"value\":" + value_json + "}");
    }

    // Each call schedules exactly one on_line, and on_line schedules the next only after handling
    // its line. Requests on one connection are therefore taken strictly in order.
    void read_next() {
        g_data_input_stream_read_line_async(input, G_PRIORITY_DEFAULT, nullptr, on_line, this);
    }

    static void on_line(GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<Connection*>(data);
        gsize length = 0;
        // Null at end of stream or on a read error. The returned length excludes the newline.
        gchar* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
        if (!line) {  // the test went away; scripts still running answer nobody
            self->closed = true;
            return;
        }
        // Uses the reported length rather than the first NUL byte.
        const std::string text(line, length);
        g_free(line);
        self->handle(text);
        self->read_next();
    }

    // Allocated per eval request so on_evaluated knows which connection and id to answer.
    // on_evaluated deletes it on both paths.
    struct Evaluation {
        Connection* connection;
        json id;
    };

    void handle(const std::string& text) {
        // With exceptions turned off, a malformed line parses to a discarded value, which is not
        // an object. Such a line gets a failure with a null id instead of throwing out of the main
        // loop.
        const json request = json::parse(text, nullptr, false);
        if (!request.is_object()) return fail(nullptr, "not a JSON object");
        // A missing id is answered with null. A missing op becomes "" and falls through to
        // "unknown op".
        const json id = request.value("id", json());
        const std::string op = request.value("op", "");
        if (op == "eval") {
            WebKitWebView* view = main_view();
            if (!view) return fail(id, "no main window");
            const std::string script = request.value("script", "");
            // The script is passed with its explicit length and no arguments, in the default
            // script world. The source URI labels it in engine errors. The answer is sent later by
            // on_evaluated.
            webkit_web_view_call_async_javascript_function(view, script.c_str(), static_cast<gssize>(script.size()),
                                                           nullptr, nullptr, "vexa-test://automation", nullptr,
                                                           on_evaluated, new Evaluation{this, id});
        } else if (op == "close") {
            GtkWindow* window = main_window();
            if (!window) return fail(id, "no main window");
            // Acts like a user's close request, so the program's own close handling decides what
            // happens. The answer goes out at once, before the window has actually closed.
            gtk_window_close(window);
            answer({{"id", id}, {"ok", true}, {"value", nullptr}});
        } else if (op == "mockCapture") {
            WebKitWebView* view = main_view();
            if (!view) return fail(id, "no main window");
            // A request without "enabled" turns mock devices off.
            webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view), request.value("enabled", false));
            answer({{"id", id}, {"ok", true}, {"value", nullptr}});
        } else if (op == "resize") {
            GtkWindow* window = main_window();
            if (!window) return fail(id, "no main window");
            const json width = request.value("width", json());
            const json height = request.value("height", json());
            // Accepts only integers from 1 to 16384, so get<int> below never narrows out of range.
            // 420 passes, while 0, -5, 420.5 or "420" fail.
            const auto size = [](const json& value) {
                return value.is_number_integer() && value.get<std::int64_t>() > 0 && value.get<std::int64_t>() <= 16384;
            };
            if (!size(width) || !size(height)) return fail(id, "resize needs a width and a height in pixels");
            // Only a request; the window manager applies the size later.
            gtk_window_resize(window, width.get<int>(), height.get<int>());
            answer({{"id", id}, {"ok", true}, {"value", nullptr}});
        } else if (op == "window") {
            GtkWindow* window = main_window();
            GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
            // A window that is not yet realized has no GdkWindow, and other GDK backends have no
            // X11 id; both cases fail.
            if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return fail(id, "no X11 main window");
            answer({{"id", id}, {"ok", true}, {"value", {{"xid", static_cast<std::uint64_t>(gdk_x11_window_get_xid(gdk))}}}});
        } else {
            fail(id, "unknown op " + op);
        }
    }

    // Answers may come in another order than their requests when scripts wait; the ids tell them apart.
    static void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
        auto* evaluation = static_cast<Evaluation*>(data);
        GError* error = nullptr;
        // Returns null with an error when the script throws or its promise rejects.
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
            evaluation->connection->fail(evaluation->id, error ? error->message : "evaluation failed");
            if (error) g_error_free(error);
        } else {
            // An undefined result, or one the engine cannot write as JSON, is sent as null so the
            // answer stays valid JSON.
            std::string out = "null";
            if (!jsc_value_is_undefined(value)) {
                gchar* text = jsc_value_to_json(value, 0);
                if (text) out = text;
                g_free(text);
            }
            g_object_unref(value);
            evaluation->connection->answer_value(evaluation->id, out);
        }
        delete evaluation;
    }
};

// Returning TRUE claims the connection. The Connection is never freed, so pending callbacks that
// hold its pointer stay valid.
gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer) {
    (new Connection(connection))->read_next();
    return TRUE;
}

}  // namespace

void start_automation() {
    // Unset or empty means no control socket at all; the program runs as usual.
    const char* path = std::getenv("VEXA_TEST_AUTOMATION");
    if (!path || !*path) return;
    GSocketService* service = g_socket_service_new();
    GSocketAddress* address = g_unix_socket_address_new(path);
    GError* error = nullptr;
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                       G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error)) {
        std::fprintf(stderr, "automation: cannot listen on %s: %s\n", path, error->message);
        // Exits at once with status 3 without running exit handlers, so a test sees a distinct
        // failure code.
        std::_Exit(3);
    }
    // The listener no longer needs this reference once the address has been added.
    g_object_unref(address);
    g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), nullptr);
    // Connections are accepted and served only while the GTK main loop runs.
    g_socket_service_start(service);
}

}  // namespace vexa::testing
