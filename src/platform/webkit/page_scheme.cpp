/*
 * Answers each request on the page scheme by passing its path to context::serve_page_request and
 * wrapping the result as a WebKit response. register_page_scheme allocates one SchemeSource per
 * web context and hands it to WebKit as the callback's data, and serve reads the assets and policy
 * from it on every request. Text responses get a UTF-8 charset, and every response is marked
 * no-store. A response also carries the page's content security policy when serve_page_request
 * supplies one.
 */
#include "platform/webkit/page_scheme.hpp"

#include <cstring>

#include "context/page_request.hpp"

namespace vexa::platform {

namespace {

// The callback's data: a pointer to assets owned elsewhere and the policy text held by value.
struct SchemeSource {
    const context::PageAssets* assets;
    std::string policy;
};

// Text types are sent with their charset so classic scripts and the style sheet decode as UTF-8.
std::string response_type(std::string_view content_type) {
    std::string type(content_type);
    // For example "text/css" goes out as "text/css; charset=utf-8", while "image/png" is sent
    // unchanged.
    if (type.starts_with("text/") || type == "application/json" || type == "image/svg+xml") type += "; charset=utf-8";
    return type;
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto* source = static_cast<const SchemeSource*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // Requests on another host of the scheme are not the page.
    if (!g_str_has_prefix(uri, "vexa://localhost/") && std::strcmp(uri, "vexa://localhost") != 0) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // A request with no path, such as the bare origin, is served as "/".
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto response = context::serve_page_request(*source->assets, source->policy, path ? path : "/");
    // A path the assets cannot answer ends as a not-found error that carries serve_page_request's
    // own text.
    if (!response) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, response.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // Moved to the heap so the bytes outlive this call. The memory stream is given no free
    // function, so only the object data below releases them.
    auto* body = new std::vector<std::uint8_t>(std::move(response->body));
    GInputStream* stream = g_memory_input_stream_new_from_data(body->data(), static_cast<gssize>(body->size()), nullptr);
    // The stream owns the buffer behind its data.
    g_object_set_data_full(G_OBJECT(stream), "vexa-body", body,
                           [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); });
    WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
    webkit_uri_scheme_response_set_status(reply, 200, "OK");
    webkit_uri_scheme_response_set_content_type(reply, response_type(response->content_type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (response->content_security_policy)
        soup_message_headers_append(headers, "Content-Security-Policy", response->content_security_policy->c_str());
    // no-store keeps the engine from reusing a stored copy of a page file between loads.
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(reply, headers);
    webkit_uri_scheme_request_finish_with_response(request, reply);
    g_object_unref(reply);
    g_object_unref(stream);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, const context::PageAssets& assets, const std::string& policy) {
    auto* source = new SchemeSource{&assets, policy};  // lives as long as the web context
    webkit_web_context_register_uri_scheme(context, PAGE_SCHEME, serve, source, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure means content from this scheme is not treated as insecure mixed content. CORS-enabled
    // lets its requests go through the CORS rules as http(s) requests do.
    webkit_security_manager_register_uri_scheme_as_secure(security, PAGE_SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, PAGE_SCHEME);
}

}  // namespace vexa::platform
