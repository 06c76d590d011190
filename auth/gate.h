// Who may in: the decision both servers make on a request's credentials,
// with the password file and the count of failed sign-ins behind it. The
// servers turn its verdict into their own answers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "auth/failures.h"
#include "auth/session.h"
#include "auth/shared.h"
#include "auth/users.h"
#include "net/address.h"

namespace auth {

// The header line (with its CRLF) that asks a client to sign in. Both
// servers name the same realm, so that a browser's one sign-in serves both.
inline constexpr std::string_view kChallengeLine = "WWW-Authenticate: Basic realm=\"board\"\r\n";

enum class Verdict : uint8_t {
    kAdmitted,          // valid credentials or session
    kNoCredentials,     // nothing to check: the client should be asked
    kWrongCredentials,  // a user or password that does not match, or a malformed header
    kTurnedAway,        // too many failures for the name or the address: nothing was checked
};

struct Admission {
    Verdict verdict = Verdict::kNoCredentials;
    std::shared_ptr<const Users> users;  // the file as it was checked against
    const User* user = nullptr;          // who, once admitted (with its role): one of `users`
    bool report_due = false;             // a turned-away address the console should name
};

// Password hashes computed at once, by every thread and forked child
// together: a yescrypt hash takes 16 MiB, and a crowd signing in at once
// must take turns rather than take a board's memory. Two keep both cores
// of a board busy.
inline constexpr unsigned kHashesAtOnce = 2;

class HashTurns {
public:
    HashTurns();
    ~HashTurns();
    HashTurns(const HashTurns&) = delete;
    HashTurns& operator=(const HashTurns&) = delete;

    bool ok() const;

    // Holds one of the turns while it lives.
    class Turn {
    public:
        explicit Turn(HashTurns& turns);
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        RobustMutex* held_ = nullptr;
    };

    struct Locks;

private:
    Shared<Locks> shared_;
};

// The password file, the session key, the failure count and the hash turns
// of one server.
struct Gate {
    // Reads the password file at `path` and then the session key at
    // `key_path` (without one, beside the password file), making the key
    // when there is none yet.
    explicit Gate(std::string path, std::string key_path = {});
    bool ok() const { return failures.ok() && hashing.ok(); }

    // Why the server cannot start (the password file's reason, or the
    // key's), naming the file; empty when it can.
    const std::string& start_error() const;
    // The warnings about who else may read the files, a line each; empty
    // when none.
    std::string start_warning() const;

    UserFile users;
    SessionKey session_key;  // all zero when start_error() is not empty
    FailureTable failures;
    HashTurns hashing;

private:
    std::string key_error_;
};

// Decides on a request from `peer` with these header values (empty when
// absent): a session cookie (only where `take_session`) or Basic
// credentials. A valid session is taken whatever the failure count, as no
// guess made it; a failed password counts against the address and the
// name, and a refusal takes as long whatever the name (see
// Users::slowest_cost). No credentials at all do not count, as that is how
// every browser starts.
Admission admit(Gate& gate, const net::PeerAddress& peer, std::string_view authorization,
                std::string_view cookie_header, bool take_session);

}  // namespace auth
