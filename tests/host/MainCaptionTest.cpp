// The control window's caption as the X server holds it: the real kavreno on
// a display of its own (Xvfb), its top-level window's properties read through
// xcb. Qt's offscreen platform keeps the title to itself, so only a real X
// server shows what the xcb platform makes of it.

#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/KavrenoProcess.h"

namespace kavreno {
namespace {

using namespace std::chrono_literals;
using test::Installation;
using test::KavrenoProcess;

const std::filesystem::path kXvfb = "/usr/bin/Xvfb";

using TConnection = std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)>;

template <class T>
using TReply = std::unique_ptr<T, decltype(&free)>;

xcb_atom_t Atom(xcb_connection_t* c, const std::string& name) {
  TReply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, name.size(), name.c_str()), nullptr), &free);
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The whole value of a window's property, whatever its type; nullopt when the
// window has no such property.
std::optional<std::string> Property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property) {
  TReply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(
          c, xcb_get_property(c, 0, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), nullptr),
      &free);
  if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
  return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                     static_cast<size_t>(xcb_get_property_value_length(r.get())));
}

struct TTitles {
  std::string netWmName;  // _NET_WM_NAME (UTF-8), what window managers show
  std::string wmName;     // WM_NAME, the older property
};

// The titles of the first mapped top-level window whose WM_CLASS is
// kavreno's ("kavreno\0Kavreno\0"); nullopt while there is none.
std::optional<TTitles> KavrenoWindowTitles(xcb_connection_t* c) {
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  TReply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr), &free);
  if (!tree) return std::nullopt;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    const xcb_window_t w = children[i];
    TReply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr), &free);
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    if (Property(c, w, XCB_ATOM_WM_CLASS) != std::string("kavreno\0Kavreno\0", 16)) continue;
    std::optional<std::string> netWmName = Property(c, w, Atom(c, "_NET_WM_NAME"));
    std::optional<std::string> wmName = Property(c, w, XCB_ATOM_WM_NAME);
    if (!netWmName || !wmName) continue;
    return TTitles{*netWmName, *wmName};
  }
  return std::nullopt;
}

TEST(WindowCaption, IsExactlyTheVersionTextOnAnXDisplay) {
  ASSERT_TRUE(std::filesystem::exists(kXvfb))
      << kXvfb << " is missing; scripts/install-deps.sh installs xvfb with the tests";
  Installation inst;
  // Xvfb picks a free display and writes its number to standard output.
  KavrenoProcess xvfb(kXvfb, inst.work, {"-displayfd", "1", "-nolisten", "tcp"});
  ASSERT_TRUE(xvfb.WaitUntil([&] { return xvfb.Stdout().find('\n') != std::string::npos; }, 30s))
      << xvfb.Stderr();
  const std::string number = xvfb.Stdout().substr(0, xvfb.Stdout().find('\n'));
  const std::string display = ":" + number;

  const std::filesystem::path runtime = inst.dir.Path() / "runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  // On X, Qt's platform theme reaches libdbus, whose one-time set-up keeps a
  // buffer to the end of the process.
  const std::filesystem::path suppressions = inst.dir.Path() / "lsan.supp";
  std::ofstream(suppressions) << "leak:libdbus-1.so\n";
  KavrenoProcess k(inst.exe, inst.work, {"--port", "0"},
                   {{"DISPLAY", display},
                    {"QT_QPA_PLATFORM", std::nullopt},
                    {"WAYLAND_DISPLAY", std::nullopt},
                    {"XDG_RUNTIME_DIR", runtime.string()},
                    {"LSAN_OPTIONS", "suppressions=" + suppressions.string()}});

  TConnection c(xcb_connect(display.c_str(), nullptr), &xcb_disconnect);
  ASSERT_EQ(xcb_connection_has_error(c.get()), 0) << display;
  std::optional<TTitles> titles;
  ASSERT_TRUE(k.WaitUntil([&] { return (titles = KavrenoWindowTitles(c.get())).has_value(); }))
      << k.Stderr();

  const std::string caption = "Kavreno ver." + std::to_string(KAVRENO_VERSION_MAJOR) + "." +
                              std::to_string(KAVRENO_VERSION_MINOR) + "." +
                              std::to_string(KAVRENO_VERSION_PATCH);
  EXPECT_EQ(titles->netWmName, caption);
  EXPECT_EQ(titles->wmName, caption);

  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
  // The window ran, not the headless runner.
  EXPECT_EQ(k.Stdout().find("Listening on port"), std::string::npos) << k.Stdout();
}

}  // namespace
}  // namespace kavreno
