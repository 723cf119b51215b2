// Windows processes and consoles for the card-wide front door:
// wide-character paths in their long form where needed, as the file calls
// take them, and UTF-8 everywhere else.
#include <windows.h>
// After windows.h, whose macros it needs.
#include <shellapi.h>

#include <cwchar>

#include "platform/file.h"
#include "platform/interruption.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/wide_text.h"

namespace {

// ChildProcess keeps its handles as int64_t, with a negative value meaning none. These two convert
// through intptr_t, so a pointer-sized handle survives the round trip.
HANDLE asHandle(int64_t value) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value));
}

int64_t fromHandle(HANDLE handle) {
  return static_cast<int64_t>(reinterpret_cast<intptr_t>(handle));
}

// GetModuleFileNameW returns the full buffer size when the path was cut short, so only a length
// below the size means it fitted. For example, a 300-character path fails at 260, then fits once
// the buffer is 520. The result is empty on failure or once the buffer passes 32768.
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

// One argument as the C runtime's parser reads it back: quoted when it holds
// a space, a tab or a quote (or is empty), its backslashes doubled before a
// quote and at the end.
std::wstring quotedArgument(const std::wstring& arg) {
  // A non-empty argument with no space, tab or quote goes through as it is, so 'c' and $HOME reach
  // the child unchanged.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, n backslashes become 2n+1: n pairs, then one to escape the quote. For
    // example, \" becomes \\\". Before any other character they stay as they are.
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, L'\\');
  return quoted + L"\"";
}

// Nulls the handle after closing it, so a second call on the same slot does nothing.
void closeHandle(HANDLE& handle) {
  if (handle != nullptr) CloseHandle(handle);
  handle = nullptr;
}

// Reads what the pipe holds now, without waiting; false once it is closed.
bool drainPipe(HANDLE pipe, std::string* into, size_t most, bool& tooMuch) {
  DWORD available = 0;
  // A failed peek is how a pipe whose writer has gone and which is empty shows itself.
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
  char buffer[64 * 1024];
  while (available > 0) {
    DWORD got = 0;
    const DWORD asked = available < sizeof buffer ? available : sizeof buffer;
    if (!ReadFile(pipe, buffer, asked, &got, nullptr)) return false;
    available -= got;
    // With no string given, the bytes are still read and thrown away, so the child never blocks on
    // a full pipe.
    if (into == nullptr) continue;
    // The chunk that would pass the limit is not kept. For example, with most 1000 and a first
    // read of 65536 bytes, the output stays empty and tooMuch is set.
    if (into->size() + got > most) {
      tooMuch = true;
      return false;
    }
    into->append(buffer, got);
  }
  return true;
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (output >= 0) CloseHandle(asHandle(output));
  output = -1;
  // A child still held is killed and waited for. After waitForChild, id is -1, so nothing happens
  // here.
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
  // Only the write end goes to the child. The read end stays ours alone.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  // The child shares our standard input and error; only its standard output comes through the
  // pipe.
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = writeEnd;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  // A bare name is looked for on the search path by the command line alone.
  const bool searched = program.find_first_of("\\/") == std::string::npos;
  // The command line holds the quoted program alone, with no arguments.
  std::wstring commandLine = L"\"" + application + L"\"";
  PROCESS_INFORMATION process = {};
  const BOOL started =
      CreateProcessW(searched ? nullptr : application.c_str(), &commandLine[0], nullptr, nullptr,
                     TRUE, 0, nullptr, workingFolder.c_str(), &startup, &process);
  // Taken before CloseHandle, which could overwrite the last error.
  const DWORD error = GetLastError();
  // Our copy of the write end is closed, so reads see the pipe's end once the child's copies
  // close.
  CloseHandle(writeEnd);
  if (!started) {
    CloseHandle(readEnd);
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? StartOutcome::NotFound
                                                                          : StartOutcome::Failed;
  }
  // Only the process handle is kept; the thread handle is not needed.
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
  // ReadFile takes a DWORD count, so very large capacities are capped.
  const DWORD asked = capacity > 0x10000000 ? 0x10000000 : static_cast<DWORD>(capacity);
  if (!ReadFile(asHandle(child.output), into, asked, &got, nullptr)) {
    // A broken pipe means every writer has closed, which counts as a normal end rather than a
    // failure.
    return GetLastError() == ERROR_BROKEN_PIPE ? ChildOutput::End : ChildOutput::Failed;
  }
  if (got == 0) return ChildOutput::Quiet;
  count = got;
  return ChildOutput::Data;
}

// Has no effect here. A child still held is ended only by TerminateProcess in the destructor.
void interruptChild(const ChildProcess&, int) {}

int waitForChild(ChildProcess& child) {
  // Closing the read end first means a child still writing gets a broken pipe instead of waiting
  // forever for a reader.
  if (child.output >= 0) CloseHandle(asHandle(child.output));
  child.output = -1;
  if (child.id < 0) return -1;
  const HANDLE process = asHandle(child.id);
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  const bool known = GetExitCodeProcess(process, &code) != 0;
  CloseHandle(process);
  child.id = -1;
  // Codes above 255 (for example, Windows status codes) and codes that could not be read both give
  // -1.
  return known && code <= 255 ? static_cast<int>(code) : -1;
}

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args,
                      int limitMilliseconds, size_t mostOutput) {
  ProgramRun run;
  // Each early return hands back the ProgramRun untouched, which the tests expect to report
  // Failed.
  if (faultHits(FaultOp::Run)) return run;
  std::wstring application;
  if (!toWide(program, application)) return run;
  // The program name itself is the first argument, quoted by the same rules.
  std::wstring commandLine = quotedArgument(application);
  for (const std::string& arg : args) {
    std::wstring wide;
    if (!toWide(arg, wide)) return run;
    commandLine += L" " + quotedArgument(wide);
  }
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  // For input, our end is the write end; for output and error, it is the read end.
  HANDLE pipes[6] = {};  // input, output, error: our end, then the child's
  for (int i = 0; i < 3; ++i) {
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
      for (HANDLE& pipe : pipes) closeHandle(pipe);
      return run;
    }
    pipes[i] = i == 0 ? writeEnd : readEnd;
    pipes[i + 3] = i == 0 ? readEnd : writeEnd;
    // If the child inherited our input write end, its standard input would never see an end.
    SetHandleInformation(pipes[i], HANDLE_FLAG_INHERIT, 0);
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = pipes[3];
  startup.hStdOutput = pipes[4];
  startup.hStdError = pipes[5];
  const bool searched = program.find_first_of("\\/") == std::string::npos;
  PROCESS_INFORMATION process = {};
  const BOOL started =
      CreateProcessW(searched ? nullptr : application.c_str(), &commandLine[0], nullptr, nullptr,
                     TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  const DWORD error = GetLastError();
  // Once the child's ends are closed here, its exit is what closes the pipes.
  for (int i = 3; i < 6; ++i) closeHandle(pipes[i]);
  // The child reads end-of-input straight away, so a cat in the child returns at once.
  closeHandle(pipes[0]);  // its input ends at once
  if (!started) {
    closeHandle(pipes[1]);
    closeHandle(pipes[2]);
    run.outcome = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                      ? RunOutcome::NotFound
                      : RunOutcome::Failed;
    return run;
  }
  CloseHandle(process.hThread);
  // A pipe cannot be waited on with a time limit: it is looked at between
  // short sleeps, as is the process.
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(limitMilliseconds);
  run.outcome = RunOutcome::Finished;
  bool outputOpen = true;
  bool errorOpen = true;
  for (;;) {
    bool tooMuch = false;
    if (outputOpen) outputOpen = drainPipe(pipes[1], &run.output, mostOutput, tooMuch);
    // Standard error is drained and discarded, only so the child cannot stall on it.
    if (errorOpen) errorOpen = drainPipe(pipes[2], nullptr, 0, tooMuch);
    if (tooMuch) {
      run.outcome = RunOutcome::Failed;
      break;
    }
    const bool ended = WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0;
    // Output closed and process ended: everything has been read.
    if (ended && !outputOpen) break;
    if (ended) {
      // Whatever it wrote before it ended is in the pipe now.
      outputOpen = drainPipe(pipes[1], &run.output, mostOutput, tooMuch);
      if (tooMuch) run.outcome = RunOutcome::Failed;
      break;
    }
    // Interruption and the deadline are checked about every 10 ms. A 300 ms limit on sleep 60 ends
    // as TimedOut after roughly 30 passes.
    if (pendingInterruption() != 0) {
      run.outcome = RunOutcome::Interrupted;
      break;
    }
    if (GetTickCount64() >= deadline) {
      run.outcome = RunOutcome::TimedOut;
      break;
    }
    Sleep(10);
  }
  closeHandle(pipes[1]);
  closeHandle(pipes[2]);
  // Only a run that did not finish is killed. The wait below still runs, so the handle is not
  // closed on a live process.
  if (run.outcome != RunOutcome::Finished) TerminateProcess(process.hProcess, 1);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  const bool known = GetExitCodeProcess(process.hProcess, &code) != 0;
  CloseHandle(process.hProcess);
  // Partial output is dropped, and exitCode keeps its default.
  if (run.outcome != RunOutcome::Finished) {
    run.output.clear();
    return run;
  }
  run.exitCode = known && code <= 255 ? static_cast<int>(code) : -1;
  return run;
}

std::string hostName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
  // On success, length counts the characters without the terminator.
  if (!GetComputerNameW(name, &length)) return "";
  return toUtf8(name, length);
}

// A look that the fault plan fails finds nothing there.
std::string programBeside(const std::string& name) {
  if (faultHits(FaultOp::Inspect)) return "";
  const std::wstring self = ownExecutable();
  const size_t slash = self.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return "";
  // The executable's folder includes its trailing separator.
  const std::string path = toUtf8(self.data(), slash + 1) + name;
  std::wstring wide;
  if (!toWidePath(path, wide)) return "";
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  // A missing entry or a folder both count as not found.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return "";
  }
  return path;
}

std::string executableName(const std::string& name) {
  // .exe is appended even if the name already ends with it.
  return name + ".exe";
}

bool standardErrorIsTerminal() {
  DWORD mode = 0;
  // GetConsoleMode succeeds only on a console, so error output redirected to a file or a pipe
  // reports false.
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

bool inForegroundOfTerminal() {
  return true;
}

void writeStandardError(const std::string& text) {
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  // A console is written in UTF-16 so text shows correctly whatever the code page. A file or pipe
  // gets the UTF-8 bytes as they are.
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
  // A count of 1 means no other process shares this console.
  return GetConsoleProcessList(processes, 2) == 1;
}

void waitForEnter() {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  // Keys pressed before the prompt are discarded.
  FlushConsoleInputBuffer(input);
  wchar_t typed[64];
  DWORD got = 0;
  // Also returns if the read fails or yields nothing.
  while (ReadConsoleW(input, typed, 64, &got, nullptr) && got > 0) {
    if (std::wmemchr(typed, L'\n', got) != nullptr || std::wmemchr(typed, L'\r', got) != nullptr) {
      return;
    }
  }
}

std::vector<std::string> programArguments(int argc, char** argv) {
  int count = 0;
  // The wide command line keeps characters that argv's code page cannot hold. argv is used only if
  // parsing fails.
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
  // A failure, including a name longer than the 256-character buffer, gives an empty string.
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &length)) return "";
  return toUtf8(name, length);
}
