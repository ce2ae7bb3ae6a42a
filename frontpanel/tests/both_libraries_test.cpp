// A program that links libkeybridge and then libfrontpanel, as a native
// service or a test harness may. Both export keyboardinput, fd_kbd and
// disp_id; each library must reach its own, and this program, which reads
// and writes the globals by name, must see the values the libraries use.
#include <frontpanel/frontpanel.h>
#include "input_device.h"

#include <keybridge/keybridge.h>
#include <stb/fd650.h>
#include <stb/testing/sandbox.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <string>

namespace {

using stb::testing::ExpectKeyStroke;
using stb::testing::InputDevice;
using stb::testing::Sandbox;

// The definition of `name` in the loaded library `soname` itself: the
// storage that library uses unless this program copied the variable.
template <typename T>
T* own_global(const char* soname, const char* name) {
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) return nullptr;
  auto* p = static_cast<T*>(::dlsym(lib, name));
  ::dlclose(lib);
  return p;
}

std::string target_of(int fd) {
  char link[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
}

TEST(keybridge, PanelKeysArriveAndEachLibraryKeepsItsGlobals) {
  Sandbox box;
  stb::fd650::Panel panel;
  ASSERT_TRUE(panel.ok());
  InputDevice input(box);

  // fd_kbd and disp_id named here are the key bridge's, the library this
  // program found them in first; the panel's own are reached through it.
  auto* panel_kbd = own_global<int32_t>("libfrontpanel.so", "fd_kbd");
  ASSERT_NE(nullptr, panel_kbd);

  ASSERT_EQ(1, Java_com_example_jni_TestJNI_Open(nullptr, nullptr));
  EXPECT_EQ(-1, fd_kbd) << "the panel's Open wrote the key bridge's descriptor";
  ASSERT_GT(*panel_kbd, 0) << "the panel's Open left its own descriptor alone";
  char real[PATH_MAX];
  ASSERT_NE(nullptr, ::realpath(input.path().c_str(), real));
  EXPECT_EQ(real, target_of(*panel_kbd));

  // The panel's own data that only it exports: this program's view is the
  // library's (vType written here chooses the key; fd650_fd read here is open).
  EXPECT_NE(-1, ::fcntl(fd650_fd, F_GETFD));
  // Atomic, as the library's own setCurrentStatus writes it beside the reader.
  __atomic_store_n(&vType, 1, __ATOMIC_RELAXED);
  ASSERT_TRUE(panel.send_key(0x5F, 0));
  ExpectKeyStroke(input.take(4), KEY_MENU);
  __atomic_store_n(&vType, 0, __ATOMIC_RELAXED);
  ASSERT_TRUE(panel.send_key(0x5F, 0));
  ExpectKeyStroke(input.take(4), KEY_BACK);

  // The key bridge's CloseKey has nothing of its own open, and leaves the
  // panel's reader and input device alone.
  EXPECT_EQ(-1, Java_com_example_tavlaucher_KeyJni_myKeyJni_CloseKey(nullptr, nullptr));
  ASSERT_TRUE(panel.send_key(0x57, 0));
  ExpectKeyStroke(input.take(4), KEY_ENTER);

  EXPECT_EQ(0, Java_com_example_jni_TestJNI_Colse(nullptr, nullptr));
  EXPECT_EQ(-1, fd650_fd);
  ::close(*panel_kbd);
  *panel_kbd = -1;
}

}  // namespace
