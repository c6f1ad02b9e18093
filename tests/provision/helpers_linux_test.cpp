// The shell text that provisioning sends, run by bash on this machine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "provision/provision.hpp"
#include "provision/state.hpp"
#include "support/support.hpp"

using namespace provision;

namespace {

// Runs the script with bash -c and returns its stdout followed by its stderr, so an empty result
// means nothing was printed on either stream; a failed launch marks the test failed and yields "".
std::string bash(const std::string& script, const std::vector<std::string>& env = {}) {
  base::ProcessOptions o;
  o.argv = {"bash", "-c", script};
  auto r = base::Run(base::Context::Background(), o, {});
  EXPECT_TRUE(r.has_value());
  return r ? r->out + r->err : "";
}

// The data mixes quotes, $HOME, backticks, printf escapes, a control byte and a 0xff byte, so any
// shell expansion or text re-encoding would change the bytes read back; the folder name holds a
// space and does not exist yet, so the script must quote the path and create the folder itself
// (0755).
TEST(Helpers, WriteFileMakesExactBytesAndModes) {
  testsupport::TempDir tmp("prov-wf");
  std::string dir = tmp.str();
  std::string data = "a 'quoted' $HOME `x` \"y\" %s\\n\n\x01\xff end";
  std::string path = dir + "/sub folder/f.conf";
  // set -e stops the generated script at its first failing command; an empty output means it
  // succeeded without printing anything.
  std::string out = bash("set -e\n" + writeFile(path, "600", data));
  EXPECT_EQ(out, "");
  auto got = base::ReadFile(path);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, data);
  struct stat st{}, dst{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_EQ(::stat((dir + "/sub folder").c_str(), &dst), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dst.st_mode & 0777, 0755u);
  // The content is base64 in the script, never shell text.
  EXPECT_EQ(writeFile(path, "600", data).find("quoted"), std::string::npos);
}

}  // namespace

namespace {

// Runs every command with bash on this machine, a stand-in openssl first on PATH.
class LocalTransport : public provision::Transport {
 public:
  explicit LocalTransport(std::string bin) : bin_(std::move(bin)) {}
  base::Result<void> Close() override { return {}; }
  std::string HostKey() const override { return "local"; }
  base::Result<provision::Result> Run(const base::Context& ctx, std::string_view command, std::string_view input,
                                      provision::Result*) override {
    base::ProcessOptions o;
    o.argv = {"bash", "-c", std::string(command)};
    // The environment is replaced entirely: the command sees only this PATH and HOME=/tmp.
    o.env = std::vector<std::string>{"PATH=" + bin_ + ":/usr/bin:/bin", "HOME=/tmp"};
    auto r = base::Run(ctx, o, input);
    if (!r) return base::Unexpected(r.error());
    // Launch errors pass through as errors; otherwise stdout, stderr and the exit code become a
    // provision::Result.
    return provision::Result{r->out, r->err, r->status.code};
  }

 private:
  std::string bin_;
};

// The fake openssl writes each argument in angle brackets, so the args file shows exactly where
// argv splits. It reports TLSv1.3 but no ALPN, hence the warning "HTTP/2 — no". The SNI holds
// quotes and $(x): splitting or command substitution would show up in the args file.
TEST(Shell, UploadedScriptRunsAndServerNameIsOneArgument) {
  testsupport::TempDir tmp("prov-sh");
  std::string bin = tmp.str();
  ASSERT_TRUE(base::WriteFileAtomic(bin + "/openssl",
                                    "#!/bin/bash\nfor a in \"$@\"; do printf '<%s>' \"$a\"; done >> " + bin +
                                        "/args\necho 'Protocol  : TLSv1.3'\n"));
  ::chmod((bin + "/openssl").c_str(), 0755);
  state s;
  s.root = true;
  s.opt.SNI = "it's a \"site\" $(x)";
  s.t = std::make_unique<LocalTransport>(bin);
  auto o = checkSNI(base::Context::Background(), s);
  ASSERT_TRUE(o.err.has_value());
  EXPECT_EQ(o.err->kind, kWarn) << o.err->msg;  // TLS 1.3 without HTTP/2
  EXPECT_EQ(o.value, s.opt.SNI + ": TLS 1.3 — yes, HTTP/2 — no");
  EXPECT_EQ(base::ReadFile(bin + "/args").value_or(""),
            "<s_client><-connect><" + s.opt.SNI + ":443><-servername><" + s.opt.SNI +
                "><-tls1_3><-alpn><h2>");
  // The uploaded file is gone after the run; a failing script gives its code.
  auto r = s.sh(base::Context::Background(), "echo \"$0\"; echo err >&2; exit 3\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 3);
  EXPECT_EQ(r->err, "err\n");
  std::string path = trim(r->out);
  EXPECT_TRUE(base::HasPrefix(path, "/tmp/quarn-")) << path;
  EXPECT_FALSE(std::filesystem::exists(path));
  // must turns a non-zero exit into an error "<label> (код <code>): <E: line of stderr>".
  auto m = s.must(base::Context::Background(), "проба", "echo 'E: broken' >&2; exit 2\n");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().msg, "проба (код 2): E: broken");
}

}  // namespace
