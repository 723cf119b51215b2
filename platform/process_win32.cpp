// Windows processes and consoles for the card-wide front door:
// wide-character paths in their long form where needed, as the file calls
// take them, and UTF-8 everywhere else.
#include <windows.h>
// After windows.h, whose macros it needs.
#include <shellapi.h>

#include <cwchar>

#include "platform/file.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/wide_text.h"

namespace {

HANDLE asHandle(int64_t value) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value));
}

int64_t fromHandle(HANDLE handle) {
  return static_cast<int64_t>(reinterpret_cast<intptr_t>(handle));
}

std::wstring ownExecutable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (length == 0) return L"";
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    if (path.size() > 32768) return L"";
    path.resize(path.size() * 2);
  }
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (output >= 0) CloseHandle(asHandle(output));
  output = -1;
  if (id >= 0) {
    TerminateProcess(asHandle(id), 1);
    WaitForSingleObject(asHandle(id), INFINITE);
    CloseHandle(asHandle(id));
  }
  id = -1;
}

StartOutcome startChild(ChildProcess& child, const std::string& program,
                        const std::string& folder) {
  if (faultHits(FaultOp::Start)) return StartOutcome::Failed;
  std::wstring application;
  std::wstring workingFolder;
  if (!toWide(program, application) || !toWide(folder, workingFolder)) {
    return StartOutcome::Failed;
  }
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) return StartOutcome::Failed;
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = writeEnd;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  // A bare name is looked for on the search path by the command line alone.
  const bool searched = program.find_first_of("\\/") == std::string::npos;
  std::wstring commandLine = L"\"" + application + L"\"";
  PROCESS_INFORMATION process = {};
  const BOOL started =
      CreateProcessW(searched ? nullptr : application.c_str(), &commandLine[0], nullptr, nullptr,
                     TRUE, 0, nullptr, workingFolder.c_str(), &startup, &process);
  const DWORD error = GetLastError();
  CloseHandle(writeEnd);
  if (!started) {
    CloseHandle(readEnd);
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? StartOutcome::NotFound
                                                                          : StartOutcome::Failed;
  }
  CloseHandle(process.hThread);
  child.id = fromHandle(process.hProcess);
  child.output = fromHandle(readEnd);
  return StartOutcome::Started;
}

// A pipe cannot be waited on with a time limit; the redraws it would serve
// follow the child's lines anyway, so the read blocks.
ChildOutput readChildOutput(ChildProcess& child, char* into, size_t capacity, size_t& count, int) {
  count = 0;
  if (faultHits(FaultOp::ChildRead)) return ChildOutput::Failed;
  DWORD got = 0;
  const DWORD asked = capacity > 0x10000000 ? 0x10000000 : static_cast<DWORD>(capacity);
  if (!ReadFile(asHandle(child.output), into, asked, &got, nullptr)) {
    return GetLastError() == ERROR_BROKEN_PIPE ? ChildOutput::End : ChildOutput::Failed;
  }
  if (got == 0) return ChildOutput::Quiet;
  count = got;
  return ChildOutput::Data;
}

void interruptChild(const ChildProcess&, int) {}

int waitForChild(ChildProcess& child) {
  if (child.output >= 0) CloseHandle(asHandle(child.output));
  child.output = -1;
  if (child.id < 0) return -1;
  const HANDLE process = asHandle(child.id);
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  const bool known = GetExitCodeProcess(process, &code) != 0;
  CloseHandle(process);
  child.id = -1;
  return known && code <= 255 ? static_cast<int>(code) : -1;
}

// A look that the fault plan fails finds nothing there.
std::string programBeside(const std::string& name) {
  if (faultHits(FaultOp::Inspect)) return "";
  const std::wstring self = ownExecutable();
  const size_t slash = self.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return "";
  const std::string path = toUtf8(self.data(), slash + 1) + name;
  std::wstring wide;
  if (!toWidePath(path, wide)) return "";
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return "";
  }
  return path;
}

std::string executableName(const std::string& name) {
  return name + ".exe";
}

bool standardErrorIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

bool inForegroundOfTerminal() {
  return true;
}

void writeStandardError(const std::string& text) {
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(error, &mode)) {
    std::wstring wide;
    if (!toWide(text, wide)) return;
    DWORD wrote = 0;
    WriteConsoleW(error, wide.data(), static_cast<DWORD>(wide.size()), &wrote, nullptr);
    return;
  }
  DWORD wrote = 0;
  WriteFile(error, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
}

bool ownsConsole() {
  DWORD processes[2];
  return GetConsoleProcessList(processes, 2) == 1;
}

void waitForEnter() {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  FlushConsoleInputBuffer(input);
  wchar_t typed[64];
  DWORD got = 0;
  while (ReadConsoleW(input, typed, 64, &got, nullptr) && got > 0) {
    if (std::wmemchr(typed, L'\n', got) != nullptr || std::wmemchr(typed, L'\r', got) != nullptr) {
      return;
    }
  }
}

std::vector<std::string> programArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  if (wide == nullptr) return std::vector<std::string>(argv + 1, argv + argc);
  for (int i = 1; i < count; ++i) arguments.push_back(toUtf8(wide[i], std::wcslen(wide[i])));
  LocalFree(wide);
  return arguments;
}

std::string machineName() {
  wchar_t name[256] = L"";
  DWORD length = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &length)) return "";
  return toUtf8(name, length);
}
