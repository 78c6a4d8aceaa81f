#include "tandrel/cli/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ovrin::tandrel::options;

namespace {

const Command CMD{"tool",
                  "Does a thing.",
                  {
                      {{"-d", "--DDNS"}, Takes::Nothing, "", "A flag.", "False"},
                      {{"-dc", "--DDNS_conf"}, Takes::MaybeValue, "DDNS_CONF", "A value that may be left out.", "None"},
                      {{"--interval"}, Takes::Value, "INTERVAL", "A value.", "120.0"},
                  }};

Parsed run(std::vector<std::string> words) {
    std::vector<char*> argv{const_cast<char*>("tool")};
    for (auto& w : words) argv.push_back(w.data());
    return parse(CMD, static_cast<int>(argv.size()), argv.data());
}

TEST(Options, ValuesFlagsAndValuesLeftOut) {
    struct Case {
        std::vector<std::string> words;
        bool flag;
        bool conf_given;
        std::optional<std::string> conf;
        std::optional<std::string> interval;
    };
    const std::vector<Case> cases = {
        {{}, false, false, std::nullopt, std::nullopt},
        {{"-d", "-dc", "f.yaml"}, true, true, "f.yaml", std::nullopt},
        {{"-dc"}, false, true, std::nullopt, std::nullopt},
        {{"-dc", "-d"}, true, true, std::nullopt, std::nullopt},
        {{"--DDNS_conf=f", "--interval", "5"}, false, true, "f", "5"},
        {{"--interval=-1", "--DDNS"}, true, false, std::nullopt, "-1"},
    };
    for (const auto& c : cases) {
        Parsed p = run(c.words);
        EXPECT_EQ(p.has("DDNS"), c.flag);
        EXPECT_EQ(p.has("DDNS_conf"), c.conf_given);
        EXPECT_EQ(p.value("DDNS_conf"), c.conf);
        EXPECT_EQ(p.value("interval"), c.interval);
    }
    EXPECT_TRUE(run({"-h"}).help);
}

TEST(Options, MistakesAreUsageErrors) {
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--interval"}, "argument --interval: expected one argument"},
        {{"--interval", "-d"}, "argument --interval: expected one argument"},
        {{"--DDNS=yes"}, "argument -d/--DDNS: ignored explicit argument 'yes'"},
        {{"-x", "-d", "y"}, "unrecognized arguments: -x y"},
    };
    for (const auto& c : cases) {
        try {
            run(c.words);
            ADD_FAILURE() << c.message;
        } catch (const UsageError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(Options, HelpShowsEveryFormAndDefault) {
    EXPECT_EQ(usage(CMD), "usage: tool [-h] [-d] [-dc [DDNS_CONF]] [--interval INTERVAL]\n");
    EXPECT_EQ(help(CMD),
              "usage: tool [-h] [-d] [-dc [DDNS_CONF]] [--interval INTERVAL]\n\n"
              "Does a thing.\n\n"
              "options:\n"
              "  -h, --help            show this help message and exit\n"
              "  -d, --DDNS            A flag. (default: False)\n"
              "  -dc [DDNS_CONF], --DDNS_conf [DDNS_CONF]\n"
              "                        A value that may be left out. (default: None)\n"
              "  --interval INTERVAL   A value. (default: 120.0)\n");
}

}  // namespace
