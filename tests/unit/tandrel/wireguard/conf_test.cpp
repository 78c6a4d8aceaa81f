/*
 * Exercises the reading and writing of WireGuard .conf text: parse turns it into an interface
 * section and a list of peers, dump writes it back with name markers, and strip_for_wg reduces it
 * to what `wg` takes. The lookups on the parsed result, find_peer and get, and the field list
 * below them are tested too. Most cases share one sample server file, whose dump must itself parse
 * and dump to the same text.
 */
#include "tandrel/wireguard/conf.h"

#include <gtest/gtest.h>

using namespace ovrin::tandrel::wireguard;

namespace {

// The sample mixes the forms a real file may hold: a peer named by markers and one named by a
// comment, a lower-case key, an equals sign without blanks, a trailing comment inside a value and
// base64 values that end in equals signs themselves.
const char* kServer =
    "[Interface]\n"
    "PrivateKey = cHJpdmF0ZQ==\n"
    "Address = 10.8.0.1/24\n"
    "listenport = 51820\n"
    "MTU = 1340  # ovrin-relay (antes: 1420)\n"
    "PostUp = iptables -A FORWARD -i %i -j ACCEPT\n"
    "\n"
    "### begin phone\n"
    "[Peer]\n"
    "PublicKey = abc=\n"
    "PresharedKey=abc==\n"
    "AllowedIPs = 10.8.0.2/32\n"
    "### end phone\n"
    "\n"
    "[Peer]\n"
    "# Name = laptop\n"
    "PublicKey = def=\n"
    "AllowedIPs = 10.8.0.3/32\n"
    "Endpoint = 1.2.3.4:5\n";

}  // namespace

TEST(ConfParse, NamesComeFromMarkersAndNameComments) {
    WGConfig c = parse(kServer);
    ASSERT_EQ(c.peers.size(), 2u);
    EXPECT_EQ(c.peers[0].name, "phone");
    EXPECT_EQ(c.peers[1].name, "laptop");
    EXPECT_EQ(c.peers[0].get("PublicKey"), "abc=");
    EXPECT_EQ(c.peers[0].get("presharedkey"), "abc==");
}

TEST(ConfParse, NameCommentReplacesMarkerOnlyInsidePeerSections) {
    // Name comments before the first header or inside [Interface] must not leak into a peer.
    // Inside [Peer] the comment wins over the marker, so "old" becomes "new".
    WGConfig c = parse(
        "# Name = nobody\n"
        "[Interface]\n# name: iface\nPrivateKey = k\n"
        "### begin old\n[Peer]\n#name: new\nPublicKey = p\n"
        "### begin pending\n[Interface]\nAddress = 10.0.0.1/24\n[Peer]\nPublicKey = q\n");
    ASSERT_EQ(c.peers.size(), 2u);
    EXPECT_EQ(c.peers[0].name, "new");
    // A pending marker name survives a non-peer header.
    EXPECT_EQ(c.peers[1].name, "pending");
    EXPECT_EQ(c.get("Address"), "10.0.0.1/24");
}

TEST(ConfParse, LinesAndHeadersInAllTheirForms) {
    struct Case {
        const char* text;
        size_t peers;
        const char* what;
    };
    const Case cases[] = {
        {"[peer]\nPublicKey = a\n", 1, "lower-case header"},
        {"[PEER]\nPublicKey = a\n", 1, "upper-case header"},
        {"[ Peer ]\nPublicKey = a\n", 1, "header with blanks"},
        {"[[Peer]]\nPublicKey = a\n", 1, "doubled brackets"},
        {"[Interface]\r\nPrivateKey = a\r\n[Peer]\r\nPublicKey = b\r\n", 1, "CRLF"},
        {"[Interface]\rPrivateKey = a\r[Peer]\rPublicKey = b\r", 1, "CR"},
        {"", 0, "empty"},
    };
    for (const auto& c : cases) {
        WGConfig cfg = parse(c.text);
        EXPECT_EQ(cfg.peers.size(), c.peers) << c.what;
        if (c.peers) {
            EXPECT_TRUE(cfg.peers[0].get("publickey").has_value()) << c.what;
        }
    }
    // With a lone CR as line end, the value must stop there and not swallow the next header.
    WGConfig cr = parse("[Interface]\rPrivateKey = a\r[Peer]\rPublicKey = b\r");
    EXPECT_EQ(cr.get("PrivateKey"), "a");
}

TEST(ConfParse, SkipsWhatItDoesNotKnow) {
    WGConfig c = parse(
        "Stray = before any header\n"
        "[Interface]\nPrivateKey = k\nno equals sign here\n; semicolon comment\n"
        "[Other]\nKey = dropped\n"
        "[Peer]\nPublicKey = p\n### end whatever\n");
    // One interface field remains of five candidate lines: the stray key, the line without an
    // equals sign, the semicolon comment and the key under [Other] are all dropped. A closing
    // marker by itself gives no name.
    EXPECT_EQ(c.interface.size(), 1u);
    ASSERT_EQ(c.peers.size(), 1u);
    EXPECT_EQ(c.peers[0].fields.size(), 1u);
    EXPECT_FALSE(c.peers[0].name);
}

TEST(ConfDump, RewritesWithMarkersAndKeepsValuesVerbatim) {
    const std::string expected =
        "[Interface]\n"
        "PrivateKey = cHJpdmF0ZQ==\n"
        "Address = 10.8.0.1/24\n"
        "listenport = 51820\n"
        "MTU = 1340  # ovrin-relay (antes: 1420)\n"
        "PostUp = iptables -A FORWARD -i %i -j ACCEPT\n"
        "\n"
        "### begin phone\n"
        "[Peer]\n"
        "PublicKey = abc=\n"
        "PresharedKey = abc==\n"
        "AllowedIPs = 10.8.0.2/32\n"
        "### end phone\n"
        "\n"
        "### begin laptop\n"
        "[Peer]\n"
        "PublicKey = def=\n"
        "AllowedIPs = 10.8.0.3/32\n"
        "Endpoint = 1.2.3.4:5\n"
        "### end laptop\n";
    EXPECT_EQ(dump(parse(kServer)), expected);
    // Dumping the dumped text changes nothing, so repeated rewrites of a server file do not drift.
    EXPECT_EQ(dump(parse(expected)), expected);
    EXPECT_EQ(dump(parse("")), "[Interface]\n");
}

TEST(ConfDump, RepeatedKeysOfHandMadeFilesSurvive) {
    std::string text = "[Interface]\nPostUp = one\nPostUp = two\n";
    EXPECT_EQ(dump(parse(text)), text);
    EXPECT_EQ(parse(text).get("postup"), "one");
}

TEST(ConfStrip, KeepsOnlyWhatWgAccepts) {
    // Address, MTU, PostUp and the markers go, since `wg` itself refuses the wg-quick keys. Kept
    // keys retain their spelling, as listenport shows.
    EXPECT_EQ(strip_for_wg(parse(kServer)),
              "[Interface]\n"
              "PrivateKey = cHJpdmF0ZQ==\n"
              "listenport = 51820\n"
              "\n[Peer]\n"
              "PublicKey = abc=\n"
              "PresharedKey = abc==\n"
              "AllowedIPs = 10.8.0.2/32\n"
              "\n[Peer]\n"
              "PublicKey = def=\n"
              "AllowedIPs = 10.8.0.3/32\n"
              "Endpoint = 1.2.3.4:5\n");
}

TEST(ConfLookup, KeysIgnoreCaseNamesDoNot) {
    WGConfig c = parse(kServer);
    EXPECT_EQ(c.get("ListenPort"), "51820");
    EXPECT_EQ(c.get("Missing", "dflt"), "dflt");
    EXPECT_FALSE(c.get("Missing"));
    // find_peer returns a pointer into the peers vector, so it is valid only while that vector is
    // not changed.
    EXPECT_EQ(c.find_peer("phone"), &c.peers[0]);
    EXPECT_EQ(c.find_peer("Phone"), nullptr);
    EXPECT_EQ(c.find_peer(std::nullopt, "def="), &c.peers[1]);
    // Both tests run on each peer before the next: an earlier key match wins
    // over a later name match.
    EXPECT_EQ(c.find_peer("laptop", "abc="), &c.peers[0]);
    EXPECT_EQ(c.find_peer(std::nullopt, std::nullopt), nullptr);
}

TEST(ConfFields, SetReplacesExactKeyEraseIgnoresCase) {
    Fields f;
    f.set("MTU", "1420");
    f.set("MTU", "1340");
    // The exact spelling decides here, so "mtu" joins "MTU" as a second entry. find then returns
    // the first match, 1340, and erase counts both.
    f.set("mtu", "1");
    EXPECT_EQ(f.size(), 2u);
    EXPECT_EQ(f.find("Mtu"), "1340");
    EXPECT_EQ(f.erase("mTu"), 2u);
    EXPECT_TRUE(f.empty());
}
