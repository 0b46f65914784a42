// The command arms of the dispatcher that live outside src/rpc_dispatch.cpp, and the helpers they
// share with it. Each arm takes the node and the positional parameters and returns the command's
// JSON result or its message text; none ends in any other way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "src/rpc.h"

namespace fenk::rpc {

using Command = Reply (*)(const std::shared_ptr<Node>& node, const ParamList& params);

namespace wallet_commands {
Reply getbalance(const std::shared_ptr<Node>& node, const ParamList& params);
Reply getnewaddress(const std::shared_ptr<Node>& node, const ParamList& params);
Reply listaddresses(const std::shared_ptr<Node>& node, const ParamList& params);
Reply validateaddress(const std::shared_ptr<Node>& node, const ParamList& params);
Reply gettransaction(const std::shared_ptr<Node>& node, const ParamList& params);
Reply listtransactions(const std::shared_ptr<Node>& node, const ParamList& params);
Reply sendtoaddress(const std::shared_ptr<Node>& node, const ParamList& params);
Reply encryptwallet(const std::shared_ptr<Node>& node, const ParamList& params);
Reply dumpphrase(const std::shared_ptr<Node>& node, const ParamList& params);
Reply restorewallet(const std::shared_ptr<Node>& node, const ParamList& params);
Reply backupwallet(const std::shared_ptr<Node>& node, const ParamList& params);
}  // namespace wallet_commands

}  // namespace fenk::rpc
