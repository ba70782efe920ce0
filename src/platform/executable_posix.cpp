#if !defined(_WIN32)
#include "platform/executable.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/platform.hpp"

namespace kestro::platform {

namespace {

#if defined(__APPLE__)

bool MachO(std::string_view h) {
  if (h.size() < 8) return false;
  auto u32 = [&](size_t at, bool little) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      uint32_t b = static_cast<unsigned char>(h[at + i]);
      v |= little ? b << (8 * i) : b << (8 * (3 - i));
    }
    return v;
  };
  // A universal file holds a program for each processor.
  if (u32(0, false) == 0xcafebabeu || u32(0, false) == 0xcafebabfu) return true;
  if (u32(0, true) != 0xfeedfacfu) return false;
  constexpr uint32_t kArch64 = 0x01000000u;
#if defined(__aarch64__)
  return u32(4, true) == (12u | kArch64);  // CPU_TYPE_ARM64
#elif defined(__x86_64__)
  return u32(4, true) == (7u | kArch64);  // CPU_TYPE_X86_64
#else
  return true;
#endif
}

#else

// ELF's machine numbers of the processors this program is built for.
constexpr int kMachine =
#if defined(__x86_64__)
    62;  // EM_X86_64
#elif defined(__aarch64__)
    183;                         // EM_AARCH64
#elif defined(__i386__)
    3;  // EM_386
#elif defined(__arm__)
    40;  // EM_ARM
#elif defined(__riscv)
    243;  // EM_RISCV
#elif defined(__powerpc64__)
    21;  // EM_PPC64
#elif defined(__s390x__)
    22;  // EM_S390
#else
    0;  // unknown here: the format alone decides
#endif

bool Elf(std::string_view h) {
  if (h.size() < 20 || h.substr(0, 4) != std::string_view("\x7f"
                                                          "ELF",
                                                          4))
    return false;
  const unsigned char cls = sizeof(void*) == 8 ? 2 : 1;  // ELFCLASS64, ELFCLASS32
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  const unsigned char data = 2;                          // ELFDATA2MSB
#else
  const unsigned char data = 1;  // ELFDATA2LSB
#endif
  if (static_cast<unsigned char>(h[4]) != cls || static_cast<unsigned char>(h[5]) != data) return false;
  if (kMachine == 0) return true;
  unsigned lo = static_cast<unsigned char>(h[18]), hi = static_cast<unsigned char>(h[19]);
  unsigned machine = data == 1 ? lo | (hi << 8) : hi | (lo << 8);
  return machine == static_cast<unsigned>(kMachine);
}

#endif

}  // namespace

bool IsNativeProgram(std::string_view head) {
#if defined(__APPLE__)
  return MachO(head);
#else
  return Elf(head);
#endif
}

namespace {
// The program's file as start-up found it (0 when not noted).
std::atomic<std::uint64_t> startDev{0}, startIno{0};
}  // namespace

void RememberRunningProgram(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  startDev = static_cast<std::uint64_t>(st.st_dev);
  startIno = static_cast<std::uint64_t>(st.st_ino);
}

Result<bool> IsRunningProgram(const std::string& path) {
  struct stat at {};
  if (::stat(path.c_str(), &at) != 0) {
    if (errno == ENOENT) return false;
    return Fail(model::Errorf("stat {}: {}", path, LastErrorText()));
  }
#if defined(__linux__)
  // The link stands for the running file itself, also once no name leads
  // to it any more. Under an emulator (qemu-user) it stands for the
  // emulator, though its name is the program's: then what start-up saw of
  // that name decides, as where there is no such link.
  struct stat self {};
  if (::stat("/proc/self/exe", &self) == 0) {
    if (self.st_dev == at.st_dev && self.st_ino == at.st_ino) return true;
    if (startIno == 0) return false;
  }
#endif
  if (startIno == 0) return true;
  return static_cast<std::uint64_t>(at.st_dev) == startDev && static_cast<std::uint64_t>(at.st_ino) == startIno;
}

}  // namespace kestro::platform
#endif
