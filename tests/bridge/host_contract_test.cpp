// The page's host contract table (tests/e2e/host-contract.mjs), written against a fake of the
// desktop host, run in the real page against the real bridge before any link exists (the page's
// own room client is disconnected first).
#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "support/program_shell.hpp"

namespace vexa {
namespace {

using nlohmann::json;

// {"script": the expression that runs the table, "rows": the rows' names}, as node makes it.
std::expected<json, std::string> contract() {
    const std::string code = "import { HOST_CONTRACT, hostContractScript } from 'file://" VEXA_SOURCE_DIR
                             "/tests/e2e/host-contract.mjs';"
                             "process.stdout.write(JSON.stringify("
                             "{ script: hostContractScript(), rows: HOST_CONTRACT.map((row) => row.name) }));";
    const auto [status, out] = testing::run_program({VEXA_NODE_PROGRAM, "--input-type=module", "-e", code});
    if (status != 0) return std::unexpected("node ended with status " + std::to_string(status) + ": " + out);
    return json::parse(out, nullptr, false);
}

TEST(HostContract, EveryRowHoldsAgainstTheRealBridge) {
    const auto table = contract();
    ASSERT_TRUE(table.has_value() && table->is_object()) << (table ? table->dump() : table.error());

    // The configure rows write into the temporary configuration directory the test program made.
    // Never destroyed: the program's threads hold its state until the process ends.
    auto* program = new testing::ProgramShell();
    testing::wait_until_loaded(program->view);
    const auto quiet = testing::quiet_page(program->view);
    ASSERT_TRUE(quiet.has_value()) << quiet.error();

    const auto results = testing::call_in_page(program->view, "return await " + table->at("script").get<std::string>() + ";");
    ASSERT_TRUE(results.has_value()) << results.error();
    ASSERT_TRUE(results->is_array()) << results->dump();
    std::vector<std::string> names;
    for (const auto& row : *results) {
        names.push_back(row.at("name"));
        EXPECT_TRUE(row.at("problems").empty()) << row.at("name") << ": " << row.at("problems").dump();
    }
    EXPECT_EQ(json(names), table->at("rows")) << "every row ran";
}

}  // namespace
}  // namespace vexa
