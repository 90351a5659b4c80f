#include "http_git_server.h"

#include "support_detail.h"

#include <algorithm>
#include <sstream>
#include <thread>

namespace velto_test {

using namespace std::chrono_literals;

HttpGitServer::HttpGitServer(std::string user, std::string password)
    : HttpGitServer(std::move(user), std::move(password), false) {}

HttpGitServer::HttpGitServer(std::string user, std::string password, bool tls)
    : GitServer(tls ? "https" : "http"), user_(std::move(user)), password_(std::move(password)),
      tls_(tls) {
    if (user_.empty() || user_.find_first_of(":\n") != std::string::npos ||
        password_.find('\n') != std::string::npos) {
        detail::fail("HttpGitServer: the user name must be non-empty without ':' and neither may "
                     "contain a newline");
    }
    write_file(dir() + "/users", user_ + ":" + password_ + "\n", 0600);
    // git http-backend behind a script that logs the X- headers it is given.
    write_file(dir() + "/backend",
               "#!/bin/sh\n/usr/bin/env | /bin/grep '^HTTP_X_' >> '" + dir() +
                   "/headers.log'\nexec /usr/lib/git-core/git-http-backend\n",
               0755);
    write_file(dir() + "/headers.log", "");
    detail::make_dirs(dir() + "/www");
    if (tls_) {
        // EC key: quick to generate. The name matches, so the only thing a
        // client can object to is that nobody vouches for the issuer.
        detail::must_run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                          "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                          dir() + "/key.pem", "-out", dir() + "/cert.pem"},
                         dir(), server_env());
    }
    start_on_free_port();
}

std::string HttpGitServer::url(const std::string& repo) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) +
           "/git/" + repo + ".git";
}

std::vector<std::string> HttpGitServer::command() {
    const std::string d = dir();
    std::string modules =
        "\"mod_access\", \"mod_auth\", \"mod_authn_file\", \"mod_alias\", \"mod_setenv\", "
        "\"mod_cgi\", \"mod_accesslog\"";
    if (tls_) {
        modules += ", \"mod_openssl\"";
    }
    std::string conf;
    conf += "server.modules = (" + modules + ")\n";
    conf += "server.document-root = \"" + d + "/www\"\n";
    conf += "server.bind = \"127.0.0.1\"\n";
    conf += "server.port = " + std::to_string(port()) + "\n";
    conf += "server.pid-file = \"" + d + "/lighttpd.pid\"\n";
    conf += "server.errorlog = \"" + d + "/error.log\"\n";
    // HTTP/1.1 only: git and libgit2 speak it, and an HTTP/2 connection
    // would show up in the access log as an extra "PRI *" line.
    conf += "server.feature-flags = (\"server.h2proto\" => \"disable\")\n";
    // Request bodies buffered whole: libgit2 pushes with a chunked body, which
    // lighttpd hands a CGI only once it knows the length (else 411).
    conf += "server.stream-request-body = 0\n";
    conf += "server.stream-response-body = 2\n";
    // A piped logger: lighttpd writes each line to a pipe at once, whereas
    // it buffers a log file for seconds, which would make counts lag.
    conf += "accesslog.filename = \"|exec /bin/cat >> '" + d + "/access.log'\"\n";
    conf += "accesslog.format = \"%s %r\"\n";
    conf += "alias.url = (\"/git\" => \"" + d + "/backend\")\n";
    conf += "$HTTP[\"url\"] =~ \"^/git\" {\n";
    conf += "  cgi.assign = (\"\" => \"\")\n";
    conf += "  setenv.add-environment = (\"GIT_PROJECT_ROOT\" => \"" + root() +
            "\", \"GIT_HTTP_EXPORT_ALL\" => \"1\", \"GIT_CONFIG_NOSYSTEM\" => \"1\", "
            "\"HOME\" => \"" +
            d + "/home\")\n";
    conf += "}\n";
    conf += "auth.backend = \"plain\"\n";
    conf += "auth.backend.plain.userfile = \"" + d + "/users\"\n";
    conf += "auth.require = (\"/git\" => (\"method\" => \"basic\", \"realm\" => \"velto\", "
            "\"require\" => \"valid-user\"))\n";
    if (tls_) {
        conf += "ssl.engine = \"enable\"\n";
        conf += "ssl.pemfile = \"" + d + "/cert.pem\"\n";
        conf += "ssl.privkey = \"" + d + "/key.pem\"\n";
    }
    write_file(d + "/lighttpd.conf", conf);
    return {detail::lighttpd_program, "-D", "-f",
            d + "/lighttpd.conf",     "-m", detail::lighttpd_modules};
}

std::vector<std::string> HttpGitServer::all_requests() const {
    // The line is logged just after the response went out; wait until the
    // log stops growing so a count taken right after a request includes it.
    std::string text = read_file(dir() + "/access.log");
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(25ms);
        std::string again = read_file(dir() + "/access.log");
        if (again == text) {
            break;
        }
        text = std::move(again);
    }
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

std::vector<std::string> HttpGitServer::requests() const {
    std::vector<std::string> lines = all_requests();
    lines.erase(lines.begin(),
                lines.begin() + static_cast<std::ptrdiff_t>(std::min(baseline_, lines.size())));
    return lines;
}

std::vector<std::string> HttpGitServer::x_headers() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir() + "/headers.log"));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    return lines;
}

void HttpGitServer::clear_headers() {
    write_file(dir() + "/headers.log", "");
}

std::size_t HttpGitServer::request_count() const {
    return requests().size();
}

std::size_t HttpGitServer::rejected_count() const {
    const std::vector<std::string> lines = requests();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& line) { return line.rfind("401 ", 0) == 0; }));
}

void HttpGitServer::reset_request_counts() {
    baseline_ = all_requests().size();
}

std::string HttpGitServer::log() const {
    return GitServer::log() + read_file(dir() + "/error.log");
}

HttpsGitServer::HttpsGitServer(std::string user, std::string password)
    : HttpGitServer(std::move(user), std::move(password), true) {}

std::string HttpsGitServer::certificate_path() const {
    return dir() + "/cert.pem";
}

} // namespace velto_test
