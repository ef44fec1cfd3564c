#pragma once

// The -nats URL list and the credentials in it and in the environment.

#include <string>
#include <string_view>
#include <vector>

namespace tidelark::natsbridge {

// Why a -nats value is no list of NATS URLs the bridge can use, naming the
// first bad one (password left out), or empty. Each URL is
// [nats:// or tls://][USER[:PASSWORD]@ or TOKEN@]HOST[:PORT], HOST a name, an
// IPv4 address or an IPv6 one in brackets, PORT from 1 to 65535; USER,
// PASSWORD and TOKEN may be percent-encoded, and every URL of a list that
// holds credentials holds the same.
std::string checkUrls(std::string_view urls);

// How the bridge proves who it is, each part optional. A user and password,
// or a token, in the URLs go before those of the environment.
struct Credentials {
    std::string user;      // NATS_USER
    std::string password;  // NATS_PASSWORD
    std::string token;     // NATS_TOKEN
    std::string credsFile; // -creds: a user JWT and its NKey seed, as the NATS tools write them
};

// The user, password and token the NATS tools read from the environment.
Credentials credentialsFromEnvironment();

// The URL list for a log line: any user, password or token before an "@" is left out.
std::string redactUrls(std::string_view urls);

// A URL cut into its credentials, percent-decoded, and the rest.
struct SplitUrl {
    std::string bare; // the URL without "USER:PASSWORD@" or "TOKEN@"
    bool hasCredentials = false;
    bool hasPassword = false; // USER:PASSWORD rather than TOKEN
    std::string user;         // or the token
    std::string password;
    std::string problem; // why the credentials cannot be used, or empty
};

// The URL without its credentials, and those decoded; the last "@" ends them.
SplitUrl splitCredentials(std::string_view url);

// "a, b,c" as {"a", "b", "c"}; an empty entry stays, for the library to refuse.
std::vector<std::string> splitUrls(std::string_view urls);

} // namespace tidelark::natsbridge
