/*
 * Drives the blob functions from the guest's side and checks OpenBlobImage directly from the
 * host's. A small C program is compiled to WebAssembly once; each Run feeds it lines of commands
 * and collects one printed result per line. Handles live only as long as one Run and are numbered
 * from 0 again in the next, while committed blobs stay in the data folder, so later Runs of a test
 * build on earlier ones. The image test bypasses the guest and places its files in the folder
 * itself.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "internal/paths/paths.h"
#include "internal/pluginreg/registry_fixture_test.h"
#include "internal/wasmrt/blob_image.h"
#include "internal/wasmrt/host_module.h"
#include "internal/wasmrt/line_guest_test.h"

namespace cv::wasmrt {
namespace {

// A plug-in that runs one blob call per line and prints its result:
//   put <name> | write <h> <n> (n bytes of 'b') | commit <h> | get <name>
//   read <h> <cap> (and up to 20 bytes) | delete <name> | list <cap>
const char* kBlobGuest = R"(
#include <stdio.h>
#include <string.h>
#define CV(name) __attribute__((import_module("cv"), import_name(#name)))
CV(blob_put_open) int blob_put_open(const char* n, int l);
CV(blob_write) int blob_write(int h, const char* p, int l);
CV(blob_commit) int blob_commit(int h);
CV(blob_get_open) int blob_get_open(const char* n, int l);
CV(blob_read) int blob_read(int h, char* out, int cap);
CV(blob_delete) int blob_delete(const char* n, int l);
CV(blob_list) int blob_list(char* out, int cap);
static char line[1024], data[1100000], out[300000];
int main(void) {
  memset(data, 'b', sizeof data);
  while (fgets(line, sizeof line, stdin)) {
    char a[512] = {0};
    int h = 0, x = 0;
    if (sscanf(line, "put %511s", a) == 1) printf("%d\n", blob_put_open(a, (int)strlen(a)));
    else if (sscanf(line, "write %d %d", &h, &x) == 2) printf("%d\n", blob_write(h, data, x));
    else if (sscanf(line, "commit %d", &h) == 1) printf("%d\n", blob_commit(h));
    else if (sscanf(line, "get %511s", a) == 1) printf("%d\n", blob_get_open(a, (int)strlen(a)));
    else if (sscanf(line, "delete %511s", a) == 1) printf("%d\n", blob_delete(a, (int)strlen(a)));
    else if (sscanf(line, "read %d %d", &h, &x) == 2) {
      int rc = blob_read(h, out, x);
      printf("%d", rc);
      if (rc > 0) printf(" %.*s", rc < 20 ? rc : 20, out);
      printf("\n");
    } else if (sscanf(line, "list %d", &x) == 1) {
      int rc = blob_list(out, x);
      printf("%d", rc);
      if (rc > 0 && rc <= x) printf(" %.*s", rc, out);
      printf("\n");
    } else return 2;
  }
  return 0;
}
)";

class BlobTest : public pluginreg::RegistryTest {
 protected:
  // Compiling is the costly step, so all tests of the suite share one module; the state of a call
  // is kept apart in HostState.
  static void SetUpTestSuite() { module_ = new std::shared_ptr<const wasm::Module>(testing::CompileC(kBlobGuest)); }
  void SetUp() override {
    RegistryTest::SetUp();
    // Has to come before any path is built, since Folder() resolves through paths::Data.
    paths::SetDataDir(fx_->dir());
    Plugin({.id = "acme"});
    auto dir = std::filesystem::path(paths::Plugins()) / "acme" / "1.0.0";
    std::filesystem::create_directories(dir);
    // One megabyte makes the quota 1048576 bytes, which the guest can exceed with a write or two
    // from its buffer of 1100000. The temporary stream is closed at the end of the statement, so
    // the manifest is complete before it is read.
    std::ofstream(dir / "manifest.json")
        << R"({"id":"acme","name":"Acme","version":"1.0.0","runtime":"wasm","entrypoint":"plugin.wasm",)"
        << R"("permissions":["blob:own"],"limits":{"storage_mb":1}})";
    // The manifest only asks for the permission; this row grants it.
    Exec("INSERT INTO plugin_permissions (id, plugin_id, permission, granted) VALUES ('acme/blob:own', 'acme', "
         "'blob:own', 1)");
    st_.pluginID = "acme";
    st_.db = &DB();
    st_.ctx = ctx_;
  }
  // Each Run is a call of its own.
  std::vector<std::string> Run(const std::vector<std::string>& lines, HostState* st = nullptr) {
    // Working on a copy keeps the handle table out of st_: it is created in fresh and goes away on
    // return, which also cleans up puts that were not committed.
    HostState fresh = st ? *st : st_;
    return testing::RunLines(**module_, &fresh, lines);
  }
  std::string Folder() { return paths::Data({"plugin-data", "acme", "blobs"}); }

  static std::shared_ptr<const wasm::Module>* module_;
  HostState st_;
};
std::shared_ptr<const wasm::Module>* BlobTest::module_ = nullptr;

// The steps build on each other's handles. The put takes 0 and the two gets take 1 and 2; refused
// or failed opens use up no number, so "..x" gets 3. The blob of 5 bytes is read as 3, then 2,
// then 0. In the results -1 stands for kNotFound and -4 for kBadArgument.
TEST_F(BlobTest, PutReadListDelete) {
  const std::vector<testing::Step> steps = {
      {"a put", "put photo.png", "0"},
      {"", "write 0 5", "5"},
      {"nothing shows before the commit", "list 200", "2 []"},
      {"", "commit 0", "0"},
      {"a commit uses the handle up", "commit 0", "-1"},
      {"", "list 200", R"(31 [{"name":"photo.png","size":5}])"},
      {"a read", "get photo.png", "1"},
      {"", "read 1 3", "3 bbb"},
      {"", "read 1 100", "2 bb"},
      {"its end closes it", "read 1 100", "0"},
      {"", "read 1 100", "-1"},
      {"a read handle is no put handle", "get photo.png", "2"},
      {"", "write 2 1", "-1"},
      {"a missing blob", "get none.png", "-1"},
      {"", "delete none.png", "-1"},
      {"a name of the reserved kind", "put con.txt", "-4"},
      {"", "put com1.png", "-4"},
      {"a dot at the end", "put photo.", "-4"},
      {"", "put ..", "-4"},
      {"upper case", "put Photo.png", "-4"},
      {"a path", "put a/b", "-4"},
      {"two dots in front are a name", "put ..x", "3"},
      {"", "delete photo.png", "0"},
      {"", "list 200", "2 []"},
  };
  testing::ExpectSteps([&](const std::vector<std::string>& lines) { return Run(lines); }, steps);
  // The call ended with an uncommitted put: its temporary file is gone.
  for (const auto& e : std::filesystem::directory_iterator(Folder())) ADD_FAILURE() << e.path();
  // blobPutOpen sets the mode explicitly, so the umask of the test run does not matter.
  EXPECT_EQ(std::filesystem::status(Folder()).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

// With a.bin at 700000, a write of 400000 to b.bin would make 1100000 and is answered -5. Writing
// a.bin anew counts 700000 - 700000 + 1000000, which fits.
TEST_F(BlobTest, QuotaHandlesAndPermission) {
  // 1 MiB in all, committed and in flight together.
  EXPECT_EQ(Run({"put a.bin", "write 0 700000", "commit 0", "put b.bin", "write 1 400000", "put a.bin",
                 "write 2 1000000", "commit 2"}),
            (std::vector<std::string>{"0", "700000", "0", "1", "-5", "2", "1000000", "0"}));
  // Replacing a blob counts only its new size.
  EXPECT_EQ(Run({"list 200"}), (std::vector<std::string>{R"(33 [{"name":"a.bin","size":1000000}])"}));
  // One more than the limit of eight handles: the opens answer 0 to 7, then -6.
  std::vector<std::string> opens(9, "get a.bin");
  auto got = Run(opens);
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[7], "7");
  EXPECT_EQ(got[8], "-6");

  Exec("UPDATE plugin_permissions SET granted = 0");
  EXPECT_EQ(Run({"list 10", "get a.bin"}), (std::vector<std::string>{"-2", "-2"}));
  HostState import_call = st_;
  // guard refuses such a call before the permission is even looked up.
  import_call.fileImport = true;
  EXPECT_EQ(Run({"list 10"}, &import_call), std::vector<std::string>{"-2"});
}

// Each refused case is built so that one particular check has to catch it, and the error text
// tells which kind of refusal it was.
TEST_F(BlobTest, OpenedAsAnImageOnlyWhenItIsOne) {
  namespace fs = std::filesystem;
  fs::create_directories(Folder());
  auto put = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(fs::path(Folder()) / name, std::ios::binary) << bytes;
  };
  // 8 + 600 = 608 bytes, so the limits 607 and 608 below lie on either side of its size. It is
  // also longer than the 512 bytes that are sniffed.
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(600, 'p');
  put("a.png", png);
  put("a.jpg", "\xFF\xD8\xFF\xE0 jfif");
  // The length is given because the literal contains zero bytes, which would otherwise end the
  // string early.
  put("a.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16));
  put("a.gif", "GIF89a....");
  put("bom.jpg", "\xFF\xFE\xFF\xD8");
  put("empty.png", "");
  put("short.webp", "RIFF\x10\0\0\0WEB");
  fs::create_directories(fs::path(Folder()) / "dir.png");
  // Points at a valid image inside the folder, so only being a link can get it refused.
  fs::create_symlink(fs::path(Folder()) / "a.png", fs::path(Folder()) / "link.png");
  // A valid image as well, one level above the folder, so the refusal must come from the name or
  // path check.
  put("../outside.png", png);

  struct Case {
    std::string plugin, name;
    int64_t max;
    std::string want;  // content type, or the error's text
  } cases[] = {
      {"acme", "a.png", 1024, "image/png"},
      {"acme", "a.jpg", 1024, "image/jpeg"},
      {"acme", "a.webp", 1024, "image/webp"},
      {"acme", "a.gif", 1024, "plugin blob is not a JPEG, PNG or WebP image"},
      {"acme", "bom.jpg", 1024, "plugin blob is not a JPEG, PNG or WebP image"},
      {"acme", "empty.png", 1024, "plugin blob is not a JPEG, PNG or WebP image"},
      {"acme", "short.webp", 1024, "plugin blob is not a JPEG, PNG or WebP image"},
      {"acme", "a.png", 607, "plugin blob too large"},
      {"acme", "a.png", 608, "image/png"},
      {"acme", "link.png", 1024, "plugin blob not found"},
      {"acme", "dir.png", 1024, "plugin blob not found"},
      {"acme", "none.png", 1024, "plugin blob not found"},
      {"acme", "../outside.png", 1024, "plugin blob not found"},
      {"../acme/blobs", "a.png", 1024, "plugin blob not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugin + " " + c.name);
    auto got = OpenBlobImage(c.plugin, c.name, c.max);
    // A case that should succeed but fails ends up here too, and is caught because the error text
    // differs from the content type.
    if (!got) {
      EXPECT_EQ(got.error().message(), c.want);
      continue;
    }
    EXPECT_EQ(got->ContentType(), c.want);
    EXPECT_EQ(got->Size(), static_cast<int64_t>(fs::file_size(fs::path(Folder()) / c.name)));
    // Handed over at its start.
    char first = 0;
    // Reads without seeking first, so it would fail if sniffing had left the descriptor further
    // on.
    EXPECT_EQ(::read(got->Fd(), &first, 1), 1);
    EXPECT_EQ(first, c.want == "image/png" ? '\x89' : c.want == "image/jpeg" ? '\xFF' : 'R');
  }
}

}  // namespace
}  // namespace cv::wasmrt
