// The pure pieces of the command runners: PowerShell output and errors,
// console code pages, the GUID of the proxy core's adapter.
#include <gtest/gtest.h>

#include "engine/cmd.hpp"
#include "engine/host.hpp"
#include "base/strings.hpp"

using namespace engine;

TEST(PSLines, TrimsDropsEmptyAndByteOrderMarks) {
  EXPECT_EQ(psLines("\xEF\xBB\xBF" "Ethernet\r\n\n  Wi-Fi 2  \r\n\xEF\xBB\xBF\r\n\t\n"),
            (std::vector<std::string>{"Ethernet", "Wi-Fi 2"}));
  EXPECT_TRUE(psLines("").empty());
}

TEST(CleanPSErr, ReadsTheSerialisedErrorStream) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  plain error text \r\n", "plain error text"},
      {"#< CLIXML\r\n<Objs Version=\"1.1.0.1\" xmlns=\"http://schemas.microsoft.com/powershell/2004/04\">"
       "<S S=\"Error\">Disable-NetAdapterBinding : No MSFT_NetAdapterBindingSettingData objects found_x000D__x000A_"
       "</S><S S=\"verbose\">not this</S><S S=\"Error\">At line:1 &lt;char 5&gt; &amp; &quot;x&quot; &apos;y&apos;"
       "_x000D__x000A_</S><S S=\"Error\">   </S></Objs>",
       "Disable-NetAdapterBinding : No MSFT_NetAdapterBindingSettingData objects found At line:1 <char 5> & \"x\" 'y'"},
      // A piece may span lines.
      {"#< CLIXML\n<S S=\"Error\">first\nsecond</S>", "first\nsecond"},
      {"#< CLIXML\n<Objs></Objs>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPSErr(c.in), c.want) << c.in;
}

TEST(OEM, CodePage866IsCyrillicOthersStayAsTheyAre) {
  // "Ошибка: нет правил" as a Russian console prints it.
  std::string cp866 = "\x8E\xE8\xA8\xA1\xAA\xA0: \xAD\xA5\xE2 \xAF\xE0\xA0\xA2\xA8\xAB";
  EXPECT_EQ(decodeOEM(866, cp866), "Ошибка: нет правил");
  EXPECT_EQ(decodeOEM(866, "\xF0\xF1\xFC"), "Ёё№");
  EXPECT_EQ(decodeOEM(437, cp866), cp866);
  EXPECT_EQ(decodeOEM(866, "ascii only"), "ascii only");
}

TEST(PS, ArgumentsAndNames) {
  auto args = psArgs("Get-NetAdapter");
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "-NoProfile");
  EXPECT_EQ(args[1], "-NonInteractive");
  EXPECT_EQ(args[2], "-Command");
  EXPECT_EQ(args[3],
            "[Console]::OutputEncoding=[Text.Encoding]::UTF8; $ProgressPreference='SilentlyContinue'; "
            "$names=@(($env:QUARN_NAMES -split [char]10) | Where-Object { $_ -ne '' }); $T=[char]9; "
            "Get-NetAdapter; exit 0");
  EXPECT_EQ(psNamesEnv({"Ethernet", "Беспроводная сеть"}), "QUARN_NAMES=Ethernet\nБеспроводная сеть");
  EXPECT_EQ(psNamesEnv({}), "QUARN_NAMES=");
}

TEST(NetshError, NamesArgumentsErrorAndText) {
  auto e = netshError({"interface", "ipv6", "show"}, base::Error("exit status 1"), "Элемент не найден.");
  EXPECT_EQ(e.msg, "netsh interface ipv6 show: exit status 1: Элемент не найден.");
}

TEST(XrayTunGUID, IsTheMD5OfTheNameReadAsAGUID) {
  EXPECT_EQ(xrayTunGUID("abc"), "98500190-D23C-B04F-D696-3F7D28E17F72");
  // MD5("quarn0") = cb3e5107 232f 527b cccb 130b04068671: the first three
  // fields are byte-swapped, the last two stand as they are.
  EXPECT_EQ(xrayTunGUID("quarn0"), "07513ECB-2F23-7B52-CCCB-130B04068671");
}
