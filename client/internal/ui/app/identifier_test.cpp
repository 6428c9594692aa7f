#include <gtest/gtest.h>

#include "client/internal/ui/testing/harness.h"

namespace ui {
namespace {

// The application identifier and the connect-link handler follow the operator mode.
TEST(Run, IdentifierAndLinkHandlerPerMode) {
  struct row {
    bool operatorOnly;
    const char* id;
    bool handler;
  } rows[] = {{true, "com.orvu.zeduvor.preview", false}, {false, "com.orvu.zeduvor", true}};
  for (auto& r : rows) {
    testing::options o;
    o.operatorOnly = r.operatorOnly;
    testing::harness h(o);
    // The device a connect link asked for, kept until the connection profile is ready.
    std::string& opened = h.s().pendingShortcutDevice;
    EXPECT_EQ(h.app().ID(), r.id);
    EXPECT_EQ(h.shell().shortcutHandler, r.handler) << r.id;
    h.shell().Link("vavoziradad://zeduvor/123456789012");
    h.settle();
    EXPECT_EQ(opened, r.handler ? "123456789012" : "") << r.id;
    opened.clear();
    h.shell().Link("orvuconnect://zeduvor/123456789012");
    h.settle();
    EXPECT_EQ(opened, "") << "not a connect link";
  }
}

}  // namespace
}  // namespace ui
