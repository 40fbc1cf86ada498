#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/com/com.h"

namespace {

TEST(ScriptNumbers, ToInt32AndToUint32FollowTheScriptRules) {
  struct Case {
    double number;
    uint32_t u;
    int32_t i;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {0.0, 0u, 0},
      {-0.0, 0u, 0},
      {1234.0, 1234u, 1234},
      {2147483647.0, 2147483647u, 2147483647},
      {2147483648.0, 2147483648u, std::numeric_limits<int32_t>::min()},
      {3000000000.0, 3000000000u, -1294967296},
      {4294967295.0, 4294967295u, -1},
      {4294967296.0, 0u, 0},
      {4294967297.5, 1u, 1},
      {-1.0, 4294967295u, -1},
      {-2147483649.0, 2147483647u, 2147483647},
      {1.999, 1u, 1},
      {-1.999, 4294967295u, -1},
      {1e20, 1661992960u, 1661992960},  // 1e20 mod 2^32
      {-1e20, 2632974336u, -1661992960},
      {std::nan(""), 0u, 0},
      {inf, 0u, 0},
      {-inf, 0u, 0},
      {std::numeric_limits<double>::max(), 0u, 0},
      {std::numeric_limits<double>::denorm_min(), 0u, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(com::ToUint32(c.number), c.u) << c.number;
    EXPECT_EQ(com::ToInt32(c.number), c.i) << c.number;
    EXPECT_EQ(com::VariantFromScriptNumber(c.number), com::MakeI4(c.i)) << c.number;
  }
}

TEST(ComShapes, GuidsFormatAsTheRegistryWritesThem) {
  EXPECT_EQ(com::ToString(com::IID_IDispatch), "{00020400-0000-0000-C000-000000000046}");
  EXPECT_EQ(com::ToString(com::IID_IDocHostUIHandler), "{BD3F23C0-D43E-11CF-893B-00AA00BDCE1A}");
  EXPECT_EQ(com::ToString(com::IID_IDocHostShowUI), "{C4D244B0-D43E-11CF-893B-00AA00BDCE1A}");
  EXPECT_EQ(com::ToString(com::CLSID_WebBrowser), "{8856F961-340A-11D0-A96B-00C04FD705A2}");
  EXPECT_NE(com::IID_IUnknown, com::IID_IDispatch);
}

TEST(ComShapes, NullAndEmptyStringsReadAlikeButStayApart) {
  com::Bstr null;
  com::Bstr empty(std::wstring(L""));
  EXPECT_TRUE(null.IsNull());
  EXPECT_FALSE(empty.IsNull());
  EXPECT_EQ(null.Text(), empty.Text());
  EXPECT_EQ(null.Length(), 0u);
  EXPECT_NE(null, empty);
  EXPECT_TRUE(com::Bstr(static_cast<const wchar_t*>(nullptr)).IsNull());

  com::VARIANT v = com::MakeBstr(std::wstring(L"abc"));
  com::VariantClear(&v);
  EXPECT_EQ(v, com::VARIANT{});
  EXPECT_TRUE(v.bstrVal.IsNull());
}

}  // namespace
