// The calls into Windows behind the installer hand-over: the Authenticode
// query through Windows PowerShell and the start of the helper outside the
// desktop shell's job. Elsewhere they answer that there is no such road.
#include "internal/selfupdate/internal.h"

#ifdef _WIN32
#include <windows.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/read_file.h"
#include "internal/base/text.h"
#include "internal/logging/logger.h"
#endif

namespace cv::selfupdate {

#ifdef _WIN32
namespace {

// Converts UTF-8 to UTF-16 in two passes: the first asks for the length, the second fills a string
// of exactly that size. The empty string returns early because MultiByteToWideChar treats a length
// of zero as an error.
std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// One argument quoted the way CommandLineToArgvW reads it back.
std::wstring quoteArg(const std::wstring& a) {
  // Backslashes are held back until the next character is known, since they only need doubling
  // before a quote. The argument a\"b comes out as "a\\\"b": one held slash becomes three in front
  // of the inner quote. The quotes are added even around an empty argument, which would otherwise
  // vanish from the command line.
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

std::string powershellExe() {
  const char* root = std::getenv("SystemRoot");
  std::string r = root && *root ? root : "C:\\Windows";
  return r + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
}

// The null handle asks about the job this process itself runs in. Outside a job the query fails,
// which reads as false.
bool inKillOnCloseJob() {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  if (!QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &info, sizeof info, nullptr)) return false;
  return (info.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) != 0;
}

// Starts a program without waiting for it. Closing both handles gives up only this process's hold
// on the child, which runs on. An empty cwd leaves the child in this process's working folder.
Status startHidden(const std::vector<std::string>& args, DWORD flags, const std::string& cwd) {
  std::wstring cmd;
  for (const auto& a : args) cmd += (cmd.empty() ? L"" : L" ") + quoteArg(wide(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  std::wstring wcwd = wide(cwd);
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, flags, nullptr, wcwd.empty() ? nullptr : wcwd.c_str(),
                      &si, &pi)) {
    return Fail(Errorf("CreateProcess: error {}", GetLastError()));
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return Ok();
}

// The file's path comes in through the environment, so PowerShell does not parse it as script
// text. The status is cast to a string because ConvertTo-Json would write the enumeration as a
// number; without a certificate both names stay empty.
constexpr std::string_view kQueryScript =
    "$ErrorActionPreference='Stop';"
    "$s=Get-AuthenticodeSignature -LiteralPath $env:CV_VERIFY_FILE;"
    "$n='';$j='';if($s.SignerCertificate){$n=$s.SignerCertificate.GetNameInfo('SimpleName',$false);"
    "$j=$s.SignerCertificate.Subject};"
    "@{status=[string]$s.Status;signer=$n;subject=$j}|ConvertTo-Json -Compress";

// Runs the query with its output sent to a file beside the installer, waits up to 60 s, and leaves
// the judgement to checkAuthenticodeResult.
Status verifyAuthenticode(const Context&, const std::string& file, const std::string& signer) {
  _putenv_s("CV_VERIFY_FILE", file.c_str());
  std::string out_path = file + ".authenticode.txt";
  std::vector<std::string> args{powershellExe(), "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
                                std::string(kQueryScript) + " | Out-File -Encoding ascii -LiteralPath '" + out_path + "'"};
  std::wstring cmd;
  for (const auto& a : args) cmd += (cmd.empty() ? L"" : L" ") + quoteArg(wide(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    return Fail(Errorf("Get-AuthenticodeSignature: error {}: ", GetLastError()));
  }
  DWORD waited = WaitForSingleObject(pi.hProcess, 60000);
  DWORD code = 1;
  if (waited != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  auto out = ReadFile(out_path);
  std::error_code ec;
  std::filesystem::remove(out_path, ec);
  std::string text = out ? *out : std::string();
  // The wait's result is tested besides the exit code, because a process just terminated may not
  // have its final code yet.
  if (waited != WAIT_OBJECT_0 || code != 0) {
    return Fail(Errorf("Get-AuthenticodeSignature: exit status {}: {}", code, TrimSpace(text)));
  }
  return checkAuthenticodeResult(text, signer);
}

// script, installer, folder, log, marker, digest, result, version, kept
Status startHelper(const std::vector<std::string>& a) {
  // The indexes follow the order in which applyWindowsInstaller fills its list, so both must
  // change together. PowerShell hands everything after -File and the script's path to the script,
  // so its own options have to come first.
  std::vector<std::string> args{powershellExe(), "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                "-WindowStyle", "Hidden", "-File", a[0], "-Setup", a[1], "-InstallDir", a[2], "-Log", a[3],
                                "-Marker", a[4], "-Sha256", a[5], "-Result", a[6], "-Version", a[7], "-Kept", a[8]};
  std::string cwd = std::filesystem::path(a[0]).parent_path().string();
  auto st = startHidden(args, 0x9000200, cwd);
  if (st) return st;
  // The helper stops the desktop shell before it installs. If the shell's job kills its members on
  // closing, a helper inside it would die at that point with the till down, so the start is
  // refused while the till still runs.
  if (inKillOnCloseJob()) {
    return Fail(Errorf("this process's job does not allow the update helper to leave it ({}); the helper would be "
                       "killed with the desktop shell",
                       st.error()));
  }
  logging::L().Warnf("[selfupdate] starting the update helper outside this process's job failed ({}); starting it inside",
                     st.error());
  return startHidden(args, 0x8000200, cwd);
}

}  // namespace
#endif

// Installed into the operations at first use (restart.cpp's ops()).
void installPlatformOps(Ops& o) {
#ifdef _WIN32
  o.verify_authenticode = verifyAuthenticode;
  o.start_helper = startHelper;
#else
  // Failing here ends applyWindowsInstaller at its signature check, before anything is handed
  // over, unless a test replaces the operation.
  o.verify_authenticode = [](const Context&, const std::string&, const std::string&) -> Status {
    return Fail(Error("Authenticode is checked on Windows only"));
  };
  o.start_helper = [](const std::vector<std::string>&) -> Status {
    return Fail(Error("the installer helper runs on Windows only"));
  };
#endif
}

}  // namespace cv::selfupdate
