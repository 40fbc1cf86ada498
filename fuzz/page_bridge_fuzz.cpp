// window.external as a page can drive it: the whole input as the JSON request
// a page script sends through the bridge, then read as a stream of direct
// calls: any dispatch id, flags and argument list (types, numbers, texts),
// and any member name, reach CImpIDispatch.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pelmora/browser_host.h"
#include "pelmora/impidispatch.h"
#include "platform/browser/external_bridge.h"
#include "platform/com/com.h"
#include "platform/sys/text_convert.h"
#include "tests/support/recording_page_methods.h"

namespace {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  bool empty() const { return n_ == 0; }
  uint8_t Byte() { return Take<uint8_t>(); }
  template <typename T>
  T Take() {
    T v{};
    size_t k = n_ < sizeof(T) ? n_ : sizeof(T);
    std::memcpy(&v, p_, k);
    p_ += k;
    n_ -= k;
    return v;
  }
  std::string Bytes(size_t max) {
    size_t k = Byte() % (max + 1);
    if (k > n_) k = n_;
    std::string s(reinterpret_cast<const char*>(p_), k);
    p_ += k;
    n_ -= k;
    return s;
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  testing_support::RecordingPageMethods page;
  pelmora::CImpIDispatch bridge;
  bridge.SetPageMethods(&page);

  // As the service's own page sends it: the request reaches the parse and,
  // when it names a method, the bridge.
  pelmora::SetApplicationDispatch(&bridge);
  {
    pelmora::CCustomControlSite site(1);
    browser::HandleExternalRequest(&site, browser::Origin{"http", "127.0.0.1", 9995}, "http://127.0.0.1:9995/",
                                   std::string_view(reinterpret_cast<const char*>(data), size));
  }
  pelmora::SetApplicationDispatch(nullptr);

  std::wstring name = sys::Utf8ToWide(in.Bytes(40));
  com::DISPID ids[3] = {0, 0, 0};
  std::wstring names[3] = {name, L"m_hang", L""};
  bridge.GetIDsOfNames(com::IID_NULL, names, 1 + in.Byte() % 3, 0, ids);

  while (!in.empty()) {
    com::DISPID id = static_cast<int8_t>(in.Byte());
    com::WORD flags = in.Byte() & 0x0F;
    std::vector<com::VARIANT> args(in.Byte() % 4);
    for (auto& a : args) {
      switch (in.Byte() % 5) {
        case 0: a = com::MakeI4(in.Take<int32_t>()); break;
        case 1: a = com::VariantFromScriptNumber(in.Take<double>()); break;
        case 2: a = com::MakeR8(in.Take<double>()); break;
        case 3: a = com::MakeBstr(sys::Utf8ToWide(in.Bytes(24))); break;
        default: a = com::MakeBool(static_cast<com::VARIANT_BOOL>(in.Take<int16_t>())); break;
      }
    }
    com::UINT named = in.Byte() % 3;
    std::vector<com::DISPID> named_ids(named, -3);
    com::DISPPARAMS params{args.data(), named_ids.data(), static_cast<com::UINT>(args.size()), named};
    com::VARIANT result;
    com::UINT argerr = 0;
    bridge.Invoke(id, com::IID_NULL, 0, flags, &params, &result, nullptr, &argerr);
    if (!args.empty() && args[0].vt == com::VT_BSTR) pelmora::PageTextToNumber(args[0].bstrVal.Text());
  }
  return 0;
}
