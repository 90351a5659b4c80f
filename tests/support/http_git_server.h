// Smart HTTP on 127.0.0.1: lighttpd in front of git http-backend, plain or
// over TLS with a certificate nobody trusts.
#pragma once

#include "server_process.h"

#include <cstddef>

namespace velto_test {

// lighttpd in front of git http-backend at /git/, HTTP Basic authentication
// for one user (every request needs it), pushes allowed, HTTP/1.1 only.
// Counts the requests it answered.
class HttpGitServer : public GitServer {
public:
    HttpGitServer(std::string user, std::string password);
    // http(s)://127.0.0.1:PORT/git/repo.git (no credentials in it)
    std::string url(const std::string& repo) const override;
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }

    // Requests answered since start or the last reset_request_counts(), and
    // how many of them were answered with 401.
    std::size_t request_count() const;
    std::size_t rejected_count() const;
    void reset_request_counts();
    // One "STATUS METHOD TARGET HTTP/1.1" line per request, e.g.
    // "401 GET /git/a.git/info/refs?service=git-upload-pack HTTP/1.1".
    // A wrong password is answered only after about a second: lighttpd's
    // own brute-force delay, which has no setting.
    std::vector<std::string> requests() const;
    // The X- headers of the requests that got past authentication to git,
    // one "HTTP_X_NAME=value" line each (CGI's names), since start or the
    // last clear_headers(); each line once, sorted.
    std::vector<std::string> x_headers() const;
    void clear_headers();

    std::string log() const override;

protected:
    HttpGitServer(std::string user, std::string password, bool tls);
    std::vector<std::string> command() override;

private:
    std::vector<std::string> all_requests() const;

    std::string user_;
    std::string password_;
    bool tls_;
    std::size_t baseline_ = 0;
};

// The same over TLS, with a freshly generated self-signed certificate for
// 127.0.0.1 that no client trusts unless told to.
class HttpsGitServer : public HttpGitServer {
public:
    HttpsGitServer(std::string user, std::string password);
    // url() gives https://127.0.0.1:PORT/git/repo.git
    std::string certificate_path() const;
};

} // namespace velto_test
