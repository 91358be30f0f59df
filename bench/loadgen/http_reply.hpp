#pragma once
// Incremental reader of one HTTP/1.1 response: fed the bytes as they arrive,
// it says when the response is complete, its status and whether the
// connection may carry another request. Handles Content-Length, chunked
// bodies, 1xx interim answers and bodiless statuses (204, 304, HEAD).
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

namespace bench {

class ReplyReader {
  public:
    void reset(bool head_request = false) {
        *this = ReplyReader{};
        head_ = head_request;
    }

    // Consumes bytes of `data` up to the end of the response; gives how many
    // were used (the rest belongs to the next response).
    std::size_t feed(std::string_view data) {
        std::size_t used = 0;
        while (used < data.size() && state_ != State::done) {
            switch (state_) {
                case State::headers: {
                    const std::size_t before = head_buf_.size();
                    head_buf_.append(data.substr(used));
                    const std::size_t end = head_buf_.find("\r\n\r\n");
                    if (end == std::string::npos) return data.size();
                    used += end + 4 - before;
                    head_buf_.resize(end);
                    if (!parse_head()) return used;  // state_ is done (bad response)
                    head_buf_.clear();
                    break;
                }
                case State::body: {
                    const std::size_t take = std::min(remaining_, data.size() - used);
                    remaining_ -= take;
                    used += take;
                    body_bytes_ += take;
                    if (remaining_ == 0) state_ = State::done;
                    break;
                }
                case State::until_close:
                    body_bytes_ += data.size() - used;
                    return data.size();
                case State::chunk_line:
                case State::chunk_data_end:
                case State::trailer: {
                    const std::size_t nl = data.find('\n', used);
                    if (nl == std::string_view::npos) {
                        line_.append(data.substr(used));
                        return data.size();
                    }
                    line_.append(data.substr(used, nl + 1 - used));
                    used = nl + 1;
                    on_chunk_line();
                    line_.clear();
                    break;
                }
                case State::chunk_data: {
                    const std::size_t take = std::min(remaining_, data.size() - used);
                    remaining_ -= take;
                    used += take;
                    body_bytes_ += take;
                    if (remaining_ == 0) state_ = State::chunk_data_end;
                    break;
                }
                case State::done:
                    break;
            }
        }
        return used;
    }

    // The peer closed the connection: completes a body read up to the close.
    void on_eof() {
        if (state_ == State::until_close) state_ = State::done;
    }

    [[nodiscard]] bool done() const { return state_ == State::done; }
    [[nodiscard]] int status() const { return status_; }
    [[nodiscard]] bool keep_alive() const { return keep_alive_ && status_ > 0; }
    [[nodiscard]] std::size_t body_bytes() const { return body_bytes_; }

  private:
    enum class State {
        headers,
        body,
        until_close,
        chunk_line,
        chunk_data,
        chunk_data_end,
        trailer,
        done
    };

    static bool iequals(std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
        return true;
    }

    bool parse_head() {
        std::string_view head = head_buf_;
        const std::size_t line_end = head.find("\r\n");
        std::string_view line = head.substr(0, line_end);
        if (line.size() < 12 || line.substr(0, 5) != "HTTP/") {
            status_ = 0;
            keep_alive_ = false;
            state_ = State::done;
            return false;
        }
        status_ = std::atoi(std::string(line.substr(9, 3)).c_str());
        keep_alive_ = line.substr(0, 8) == "HTTP/1.1";
        bool has_length = false, chunked = false;
        std::size_t length = 0;
        std::string_view rest =
            line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
        while (!rest.empty()) {
            const std::size_t e = rest.find("\r\n");
            std::string_view h = rest.substr(0, e);
            rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
            const std::size_t colon = h.find(':');
            if (colon == std::string_view::npos) continue;
            std::string_view name = h.substr(0, colon);
            std::string_view value = h.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.remove_suffix(1);
            if (iequals(name, "content-length")) {
                has_length = true;
                length = std::strtoull(std::string(value).c_str(), nullptr, 10);
            } else if (iequals(name, "transfer-encoding")) {
                chunked = value.find("chunked") != std::string_view::npos;
            } else if (iequals(name, "connection")) {
                if (iequals(value, "close")) keep_alive_ = false;
                if (iequals(value, "keep-alive")) keep_alive_ = true;
            }
        }
        if (status_ >= 100 && status_ < 200) {  // interim answer: the real one follows
            state_ = State::headers;
            return true;
        }
        if (head_ || status_ == 204 || status_ == 304) {
            state_ = State::done;
        } else if (chunked) {
            state_ = State::chunk_line;
        } else if (has_length) {
            remaining_ = length;
            state_ = length ? State::body : State::done;
        } else {
            keep_alive_ = false;
            state_ = State::until_close;
        }
        return true;
    }

    void on_chunk_line() {
        if (state_ == State::chunk_data_end) {
            state_ = State::chunk_line;
        } else if (state_ == State::chunk_line) {
            remaining_ = std::strtoull(line_.c_str(), nullptr, 16);
            state_ = remaining_ ? State::chunk_data : State::trailer;
        } else if (line_ == "\r\n" || line_ == "\n") {  // end of the trailer
            state_ = State::done;
        }
    }

    State state_ = State::headers;
    bool head_ = false;
    int status_ = 0;
    bool keep_alive_ = true;
    std::size_t remaining_ = 0;
    std::size_t body_bytes_ = 0;
    std::string head_buf_;
    std::string line_;
};

}  // namespace bench
