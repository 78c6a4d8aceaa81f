#include "tandrel/websocket/token.h"

#include "base/process.h"
#include "lib/testutil.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>

namespace ws = ovrin::tandrel::websocket;
using ovrin::testing::TempDir;

namespace {

// The backend's side of the cipher: what it reads out of a token with a key file.
ovrin::base::RunResult backend_decrypt(const std::filesystem::path& key_file, const std::string& token) {
    return ovrin::base::run({"/usr/bin/python3", std::string(OVRIN_SOURCE_DIR) + "/tools/channel_token.py",
                             "decrypt", "--key-file", key_file.string(), token});
}

}  // namespace

TEST(ChannelToken, ReadyTokenIsUsedAsItIsAndTheKeyFileIsNotRead) {
    TempDir tmp;
    // The key file does not exist: reading it would fail.
    EXPECT_EQ(ws::build_ws_token("dev", "a@b.c", "READY+/=", "key", tmp / "missing"), "READY+/=");
}

TEST(ChannelToken, MissingOrEmptyKeyFailsWithItsMessage) {
    TempDir tmp;
    auto missing = tmp / "token";
    auto blank = tmp.write("blank", "  \t\n");
    struct Case {
        std::optional<std::string> ws_token;
        std::optional<std::filesystem::path> key_file;
        std::string message;
    } cases[] = {
        {std::nullopt, std::nullopt, "Hace falta ws_token, key o key_file."},
        {std::string(), std::nullopt, "Hace falta ws_token, key o key_file."},  // an empty ready token is none
        {std::nullopt, missing,
         "No existe la clave compartida en " + missing.string() +
             ". Usa un token ya cifrado (ws_token) o crea el fichero."},
        {std::nullopt, blank, "La clave compartida en " + blank.string() + " esta vacia."},
    };
    for (const auto& c : cases) {
        try {
            ws::build_ws_token("dev", "a@b.c", c.ws_token, std::nullopt, c.key_file);
            ADD_FAILURE() << "no error for: " << c.message;
        } catch (const ws::TokenError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(ChannelToken, BackendOpensALocallyBuiltToken) {
    TempDir tmp;
    auto key_file = tmp.write("token", "  shared-secret-1\n");
    std::string token = ws::build_ws_token("tok+/=", "jos\xc3\xa9@example.com", std::nullopt, std::nullopt, key_file);

    // Printable for a URL query as it is, and new salt and nonce every time.
    EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]+"))) << token;
    EXPECT_NE(token, ws::build_ws_token("tok+/=", "jos\xc3\xa9@example.com", std::nullopt, std::nullopt, key_file));

    auto r = backend_decrypt(key_file, token);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"device_token\": \"tok+/=\", \"email\": \"jos\\u00e9@example.com\"}\n");
}

TEST(ChannelToken, GivenKeyWinsOverTheKeyFile) {
    TempDir tmp;
    auto file_key = tmp.write("token", "file-key");
    auto given_key = tmp.write("given", "given-key");
    std::string token = ws::build_ws_token("dev", "a@b.c", std::nullopt, "given-key", file_key);
    EXPECT_EQ(backend_decrypt(given_key, token).code, 0);
    auto wrong = backend_decrypt(file_key, token);
    EXPECT_EQ(wrong.code, 1);
    EXPECT_NE(wrong.err.find("wrong key"), std::string::npos) << wrong.err;
}
