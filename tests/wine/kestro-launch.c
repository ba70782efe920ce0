/* Starts a Windows program under a program name of the caller's choice:
 *
 *   kestro-launch.exe <program> <name> [arguments...]
 *
 * Wine always hands a program started from Linux its own full path as its name
 * (argv[0] "Z:\...\kestro.exe"); a Windows console hands it what the user typed
 * ("kestro"). The end-to-end tests of the program-name rule need the latter, so
 * this starts <program> with a command line that begins with <name>. Standard
 * handles are passed on, and the program's exit status is this one's. */
#include <windows.h>
#include <shellapi.h>
#include <wchar.h>
#include <stdlib.h>

/* One argument quoted the way the C runtime splits a command line again. */
static void append_quoted(wchar_t *out, const wchar_t *arg) {
  size_t n = wcslen(out), slashes = 0;
  out[n++] = L'"';
  for (const wchar_t *c = arg; *c; ++c) {
    if (*c == L'\\') {
      ++slashes;
    } else if (*c == L'"') {
      for (size_t i = 0; i <= slashes; ++i) out[n++] = L'\\';
      slashes = 0;
    } else {
      slashes = 0;
    }
    out[n++] = *c;
  }
  for (size_t i = 0; i < slashes; ++i) out[n++] = L'\\';
  out[n++] = L'"';
  out[n] = 0;
}

int wmain(void) {
  int argc = 0;
  wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 3) return 125;
  size_t size = 16;
  for (int i = 2; i < argc; ++i) size += 2 * wcslen(argv[i]) + 4;
  wchar_t *cmd = calloc(size, sizeof(wchar_t));
  /* The name as typed: bare when it needs no quotes, like a user types it. */
  if (wcspbrk(argv[2], L" \t\"") == NULL && argv[2][0]) wcscpy(cmd, argv[2]);
  else append_quoted(cmd, argv[2]);
  for (int i = 3; i < argc; ++i) {
    wcscat(cmd, L" ");
    append_quoted(cmd, argv[i]);
  }
  /* Console events belong to the program; this one only waits for it. */
  SetConsoleCtrlHandler(NULL, TRUE);
  STARTUPINFOW si = {sizeof(si)};
  PROCESS_INFORMATION pi;
  if (!CreateProcessW(argv[1], cmd, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) return 126;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  return (int)code;
}
