// The web view's handler for our URL scheme: every request is answered from
// the embedded asset table.
#include <libsoup/soup.h>

#include <string>

#include "main_window.h"
#include "velk/shell/asset_server.h"
#include "velk/shell/page_origin.h"

namespace velk::shell {

namespace {

// Runs for each request on the scheme; `data` is the table pointer given at registration.
void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* assets = static_cast<const AssetTable*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  AssetResponse answer;
  if (is_own_origin(uri)) {
    answer = serve_asset(*assets, std::string_view(uri).substr(kOrigin.size()));
  } else {
    answer.status = 404;
    answer.content_type = "text/plain";
  }
  // g_bytes_new copies the body, so the stream stays valid after `answer` goes out of scope.
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  // Only our own pages may read our assets across origins.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  // Both the view and its address can be null; the origin header is then left out.
  const char* page = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  if (page != nullptr && is_own_origin(page)) {
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kOrigin).c_str());
  }
  // The response takes ownership of the headers, which is why they are not released below with the
  // other objects.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

// WebKit keeps only the address of `assets` and gets no destroy callback, so the table must
// outlive the web context. The const_cast merely fits the gpointer parameter; the handler casts
// back to const. Registration has to come before the first load of a page on this scheme.
void register_asset_scheme(const AssetTable& assets) {
  WebKitWebContext* context = webkit_web_context_get_default();
  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_request, const_cast<AssetTable*>(&assets),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // A secure scheme keeps its resources from being blocked as mixed content.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace velk::shell
