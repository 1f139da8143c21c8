// Test tool: sends one request to a helper socket as another user.
//   helper_call_as <socket> <uid> <gid> <supplementary gids, comma-separated or -> <request JSON>
// Prints "ok <answer>" or "error <text>".
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/macos/helper_client.h"

using namespace orvanite::platform::macos;

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  std::vector<gid_t> groups;
  if (std::string(argv[4]) != "-") {
    std::stringstream ss(argv[4]);
    std::string g;
    while (std::getline(ss, g, ',')) groups.push_back(static_cast<gid_t>(std::stoul(g)));
  }
  const auto uid = static_cast<uid_t>(std::stoul(argv[2]));
  const auto gid = static_cast<gid_t>(std::stoul(argv[3]));
  if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
      ::setresuid(uid, uid, uid) != 0) {
    std::perror("drop privileges");
    return 3;
  }
  auto request = read_request(argv[5]);
  if (!request) return 4;
  auto r = helper_client::call_at(argv[1], *request);
  if (r) {
    std::printf("ok %s\n", response_text(*r).c_str());
  } else {
    std::printf("error %s\n", r.error().c_str());
  }
  return 0;
}
