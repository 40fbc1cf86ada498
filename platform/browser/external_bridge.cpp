/*
 * Builds the page script that defines window.external and serves each call that script makes
 * through prompt(). ExternalScript emits a frozen object whose methods encode their arguments as
 * tagged JSON and read a JSON reply. TaggedFrameOrigin pulls the calling frame's origin out of a
 * prompt message tagged with a shared secret. HandleExternalRequest checks that origin, turns the
 * request into VARIANTs and invokes the named member on the site's external IDispatch, answering
 * through Reply or Failure. The reply shapes {ok, v} and {ok:false, hr} are what the script's call
 * function and the headless page both parse.
 */
#include "platform/browser/external_bridge.h"

#include <json/json.h>

#include <cstdio>
#include <memory>

#include "platform/browser/doc_host.h"
#include "platform/browser/page_script.h"
#include "platform/com/js_number.h"
#include "platform/json/outside_json.h"
#include "platform/sys/log.h"
#include "platform/sys/text_convert.h"

namespace browser {
namespace {

// More arguments than any page method takes; a longer list is refused.
constexpr unsigned kMaxArgs = 32;

std::string Reply(const Json::Value& v) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  w["emitUTF8"] = true;
  return Json::writeString(w, v);
}

// hr goes through uint32_t first so a failure code keeps its unsigned value: E_ACCESSDENIED reads
// 2147942405, not a negative number, and the script's >>> 0 and the headless page's cast read it
// back the same way.
std::string Failure(com::HRESULT hr) {
  Json::Value v(Json::objectValue);
  v["ok"] = false;
  v["hr"] = static_cast<Json::Int64>(static_cast<uint32_t>(hr));
  return Reply(v);
}

// Any tag other than n, s, b or u, or a v of the wrong type for its tag, returns false, which the
// caller answers with E_INVALIDARG; u ignores v and leaves out empty.
bool ToVariant(const Json::Value& arg, com::VARIANT* out) {
  if (!arg.isObject() || !arg["t"].isString()) return false;
  const std::string t = arg["t"].asString();
  const Json::Value& v = arg["v"];
  if (t == "n") {
    // Non-finite numbers arrive as null (or 0) and read 0, as ToInt32 says.
    if (!v.isNull() && !v.isNumeric()) return false;
    *out = com::VariantFromScriptNumber(v.isNull() ? 0.0 : v.asDouble());
  } else if (t == "s") {
    if (!v.isString()) return false;
    *out = com::MakeBstr(sys::Utf8ToWide(v.asString()));
  } else if (t == "b") {
    if (!v.isBool()) return false;
    *out = com::MakeBool(v.asBool() ? com::VARIANT_TRUE : com::VARIANT_FALSE);
  } else if (t == "u") {
    com::VariantInit(out);
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Each name goes in through JsonString, so a quote or angle bracket in a name cannot end the
// literal or the surrounding script.
std::string ExternalScript(const std::vector<std::wstring>& names, const Origin& origin) {
  std::string list = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) list += ',';
    list += JsonString(names[i]);
  }
  list += ']';
  // Everything the calls need is taken before any page script runs, so a page
  // that replaces prompt, JSON or Reflect later does not reach the bridge.
  return "(function () {\n"
         "'use strict';\n"
         "if (window.origin !== " + JsonString(sys::Utf8ToWide(Serialize(origin))) + ") return;\n"
         "var MARK = " + JsonString(sys::Utf8ToWide(kExternalMarker)) + ";\n"
         "var NAMES = " + list + ";\n"
         "var prompt = window.prompt, stringify = JSON.stringify, parse = JSON.parse;\n"
         "var apply = Reflect.apply, isFinite = Number.isFinite, define = Object.defineProperty;\n"
         "var freeze = Object.freeze, toHex = Number.prototype.toString;\n"
         "function encode(a) {\n"
         "  switch (typeof a) {\n"
         "    case 'number': return {t: 'n', v: isFinite(a) ? a : 0};\n"
         "    case 'string': return {t: 's', v: a};\n"
         "    case 'boolean': return {t: 'b', v: a};\n"
         "    default: return {t: 'u'};\n"
         "  }\n"
         "}\n"
         "function call(name, argv) {\n"
         "  var args = [];\n"
         "  for (var i = 0; i < argv.length; i++) args[i] = encode(argv[i]);\n"
         "  var text = apply(prompt, window, [MARK, stringify({name: name, args: args})]);\n"
         "  if (typeof text !== 'string') throw new Error('window.external.' + name + ': no answer');\n"
         "  var answer = parse(text);\n"
         "  if (!answer.ok) throw new Error('window.external.' + name + ' failed: 0x' + apply(toHex, answer.hr >>> 0, [16]));\n"
         "  return answer.v;\n"
         "}\n"
         "var external = {};\n"
         "for (var n = 0; n < NAMES.length; n++) {\n"
         "  (function (name) { external[name] = function () { return call(name, arguments); }; })(NAMES[n]);\n"
         "}\n"
         "define(window, 'external', {value: freeze(external), enumerable: true, configurable: false, writable: false});\n"
         "})();\n";
}

std::string TaggedFrameOrigin(std::string_view message, std::string_view secret) {
  // Expected layout: kFrameTag, then the secret, then kTagEnd, then the origin text, which is
  // returned as it stands.
  if (secret.empty() || !message.starts_with(kFrameTag)) return {};
  message.remove_prefix(kFrameTag.size());
  // Keeps the loop below inside message and leaves room for kTagEnd after the secret.
  if (message.size() < secret.size() + kTagEnd.size()) return {};
  // Compared in full whatever differs, so the time taken tells nothing.
  unsigned char differs = 0;
  for (size_t i = 0; i < secret.size(); ++i) differs |= static_cast<unsigned char>(message[i] ^ secret[i]);
  message.remove_prefix(secret.size());
  if (differs != 0 || !message.starts_with(kTagEnd)) return {};
  message.remove_prefix(kTagEnd.size());
  return std::string(message);
}

std::string HandleExternalRequest(ControlSite* site, const std::optional<Origin>& trusted,
                                  std::string_view frame_origin, std::string_view request) {
  if (!OfTrustedOrigin(trusted, frame_origin)) {
    sys::Log(sys::LogLevel::Warning, "browser", "a window.external call from %s was refused",
                 DescribeOrigin(frame_origin).c_str());
    return Failure(kBridgeAccessDenied);
  }
  Json::Value root;
  if (!json::ParseOutside(request, &root, {.max_depth = 16, .reject_duplicate_keys = true}))
    return Failure(com::E_INVALIDARG);
  // Refused here: anything but an object with a string name and an array of at most kMaxArgs
  // arguments; the parser has already refused nesting deeper than 16 and repeated keys.
  if (!root.isObject() || !root["name"].isString() || !root["args"].isArray() || root["args"].size() > kMaxArgs)
    return Failure(com::E_INVALIDARG);
  const Json::Value& args = root["args"];
  // The page's last argument is element 0.
  std::vector<com::VARIANT> variants(args.size());
  for (unsigned i = 0; i < args.size(); ++i) {
    if (!ToVariant(args[i], &variants[args.size() - 1 - i])) return Failure(com::E_INVALIDARG);
  }

  // Checked only after the request is parsed, so a malformed request answers E_INVALIDARG even
  // without a site.
  if (site == nullptr) return Failure(com::E_NOINTERFACE);
  IDocHostUIHandler* handler = nullptr;
  com::HRESULT hr = site->QueryInterface(com::IID_IDocHostUIHandler, reinterpret_cast<void**>(&handler));
  if (com::Failed(hr) || handler == nullptr) return Failure(com::E_NOINTERFACE);
  com::IDispatch* external = nullptr;
  hr = handler->GetExternal(&external);
  // Done with the site before any body runs: a body may close the window
  // that holds this browser.
  handler->Release();
  // A success that yields no object still fails, with E_NOINTERFACE.
  if (com::Failed(hr) || external == nullptr) return Failure(com::Failed(hr) ? hr : com::E_NOINTERFACE);

  const std::wstring name = sys::Utf8ToWide(root["name"].asString());
  com::DISPID id = com::DISPID_UNKNOWN;
  // An unknown name fails here, and GetIDsOfNames's own code goes to the page as hr.
  hr = external->GetIDsOfNames(com::IID_NULL, &name, 1, com::LOCALE_USER_DEFAULT, &id);
  if (com::Failed(hr)) {
    external->Release();
    return Failure(hr);
  }
  com::DISPPARAMS params;
  params.rgvarg = variants.empty() ? nullptr : variants.data();
  params.cArgs = static_cast<com::UINT>(variants.size());
  com::VARIANT result;
  com::VariantInit(&result);
  com::EXCEPINFO excep;
  com::UINT argerr = 0;
  // Both flags are passed so that a name may be a method or a readable property.
  hr = external->Invoke(id, com::IID_NULL, com::LOCALE_USER_DEFAULT,
                        com::DISPATCH_METHOD | com::DISPATCH_PROPERTYGET, &params, &result, &excep, &argerr);
  external->Release();
  if (com::Failed(hr)) return Failure(hr);

  Json::Value v(Json::objectValue);
  v["ok"] = true;
  // Any other result type leaves out v, so the page method returns undefined.
  switch (result.vt) {
    case com::VT_BOOL: v["v"] = result.boolVal != 0; break;
    case com::VT_I4: v["v"] = result.lVal; break;
    case com::VT_R8: v["v"] = result.dblVal; break;
    case com::VT_BSTR: v["v"] = sys::WideToUtf8(result.bstrVal.Text()); break;
    default: break;
  }
  return Reply(v);
}

}  // namespace browser
