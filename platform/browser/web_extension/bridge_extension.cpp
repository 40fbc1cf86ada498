// The page bridge's web process extension: it tells the browser which frame
// made a window.external call.
//
// When a frame's page-world window object is made (before any page script,
// and before the bridge's own user script), prompt is wrapped. A call whose
// message is the bridge's marker becomes a prompt whose message is the frame
// tag, the browser's secret and the address of the document the wrapper was
// made for (bridge_wire.h); the request text passes unchanged. Any other
// prompt goes to the engine's prompt as it was. The wrapper is bound to its
// document's address when made, so a wrapper handed on by another document
// still names the document it belongs to.
//
// The browser gives the secret as the extension's initialization data (a
// string); without it nothing is wrapped and every bridge call is refused.
//
// Thread: the web process's main thread (the engine's signals and script).
// The extension keeps the secret for the life of the web process.
#include <webkit2/webkit-web-extension.h>

#include <string>

#include "platform/browser/bridge_wire.h"

namespace {

std::string g_secret;

// The installer runs in the frame's page world before any page script:
// primordials are taken while they are the engine's own.
constexpr const char* kInstaller =
    "(function (win, raw, tagged, marker) {\n"
    "  'use strict';\n"
    "  var apply = Reflect.apply, define = Object.defineProperty;\n"
    "  var wrapped = {prompt: function (message, text) {\n"
    "    if (arguments.length >= 1 && message === marker) return tagged(raw, typeof text === 'string' ? text : '');\n"
    "    return apply(raw, win, arguments);\n"
    "  }}.prompt;\n"
    "  define(win, 'prompt', {value: wrapped, writable: true, enumerable: true, configurable: true});\n"
    "})";

// tagged(raw, text): the engine's prompt with the frame tag as message. data
// is the address of the wrapper's document.
JSCValue* Tagged(JSCValue* raw, JSCValue* text, gpointer data) {
  std::string message(browser::kFrameTag);
  message += g_secret;
  message += browser::kTagEnd;
  message += static_cast<const char*>(data);
  return jsc_value_function_call(raw, G_TYPE_STRING, message.c_str(), JSC_TYPE_VALUE, text, G_TYPE_NONE);
}

void OnWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
  const char* uri = webkit_frame_get_uri(frame);
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* global = jsc_context_get_global_object(context);
  JSCValue* raw = jsc_value_object_get_property(global, "prompt");
  JSCValue* installer = jsc_context_evaluate(context, kInstaller, -1);
  if (jsc_value_is_function(raw) && jsc_value_is_function(installer)) {
    JSCValue* tagged = jsc_value_new_function(context, "tagged", G_CALLBACK(Tagged), g_strdup(uri ? uri : ""),
                                              g_free, JSC_TYPE_VALUE, 2, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
    const std::string marker(browser::kExternalMarker);
    JSCValue* done = jsc_value_function_call(installer, JSC_TYPE_VALUE, global, JSC_TYPE_VALUE, raw,
                                             JSC_TYPE_VALUE, tagged, G_TYPE_STRING, marker.c_str(), G_TYPE_NONE);
    g_object_unref(done);
    g_object_unref(tagged);
  }
  jsc_context_clear_exception(context);
  g_object_unref(installer);
  g_object_unref(raw);
  g_object_unref(global);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension*,
                                                                              const GVariant* data) {
  if (data == nullptr || !g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE_STRING)) return;
  g_secret = g_variant_get_string(const_cast<GVariant*>(data), nullptr);
  if (g_secret.empty()) return;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(OnWindowObjectCleared),
                   nullptr);
}
