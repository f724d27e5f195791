#include "ZVWebFunction.h"

#include <curl/curl.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "MidErrors.h"
#include "MidLog.h"
#include "MidSettings.h"
#include "MidState.h"
#include "ZVLocalFileFunction.h"
#include "zvplat/codepage.h"

using namespace mid;

namespace {

constexpr long kConnectTimeout = 3;  // seconds
// A transfer that moves less than a byte a second for this long is ended,
// so a stalled server cannot hold the middleware for good.
constexpr long kStallSeconds = 60;
constexpr long kDefaultTimeLimit = 1800;
// The longest limit libcurl takes (it counts in milliseconds in an int); a
// larger one would fail every transfer.
constexpr long kLongestTimeLimit = INT_MAX / 1000;

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlFree>;
using HeaderList = std::unique_ptr<curl_slist, CurlFree>;

// libcurl's global state is set up once per process and kept.
bool GlobalInit() {
  static std::once_flag once;
  static CURLcode rc = CURLE_FAILED_INIT;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_ALL); });
  return rc == CURLE_OK;
}

// A handle with the options both transfers share: the URL (refused when
// longer than kMaxUrl), http and https only, no redirects, the time limits.
uint32_t NewTransfer(const std::string& urlGbk, CurlPtr& curl) {
  if (urlGbk.size() > kMaxUrl) {
    MLOG(zvlog::E, kErrInvalidInput, "URL of %zu characters refused", urlGbk.size());
    return kErrInvalidInput;
  }
  std::string url;
  if (!zvplat::convertText(urlGbk, zvplat::CodePage::GBK, zvplat::CodePage::UTF8, url)) return kErrInvalidInput;
  if (!GlobalInit()) return kErrHttp;
  curl.reset(curl_easy_init());
  if (!curl) return kErrHttp;
  CURL* c = curl.get();
  bool ok = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeout) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_TIMEOUT, WebTransferTimeLimit()) == CURLE_OK;
  return ok ? kOk : kErrHttp;
}

// Runs the transfer: a failure of libcurl (the time limits among them), or an
// answer outside 2xx, is 0x2F000081. While the bytes travel the other
// callers' exports go on: the transfer uses only its own handle and file.
uint32_t Perform(CURL* c) {
  CURLcode rc;
  {
    const ExportUnlocked waiting;
    rc = curl_easy_perform(c);
  }
  if (rc != CURLE_OK) {
    MLOG(zvlog::E, kErrHttp, "curl_easy_perform() failed: %s", curl_easy_strerror(rc));
    return kErrHttp;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    MLOG(zvlog::E, kErrHttp, "HTTP status %ld", status);
    return kErrHttp;
  }
  return kOk;
}

size_t ReadBody(char* buf, size_t size, size_t count, void* user) {
  size_t got = 0;
  if (static_cast<zvplat::FileReader*>(user)->read(buf, size * count, &got) != 0) return CURL_READFUNC_ABORT;
  return got;
}

// The answer's body to an upload is not kept.
size_t DropBody(char*, size_t size, size_t count, void*) { return size * count; }

size_t WriteBody(char* buf, size_t size, size_t count, void* user) {
  size_t n = size * count;
  return static_cast<zvplat::FileReplacer*>(user)->write(buf, n) == 0 ? n : 0;
}

}  // namespace

long WebTransferTimeLimit() {
  long limit = MidSettings().getInt("transfer_time_limit", kDefaultTimeLimit);
  if (limit <= 0) return kDefaultTimeLimit;
  return limit < kLongestTimeLimit ? limit : kLongestTimeLimit;
}

uint32_t ZVSecMiddlewarePubFunc_WebPutFile(const char* localPath, const char* baseUrl, const char* remoteName) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_WebPutFile");
  if (!localPath || !baseUrl || !remoteName) return trace.done(kInvalidParameter);
  std::string url = std::string(baseUrl) + "/" + remoteName;
  CurlPtr curl;
  uint32_t rv = NewTransfer(url, curl);
  if (rv) return trace.done(rv);
  zvplat::FileReader file;
  rv = OpenCallerFile(localPath, file);
  if (rv) return trace.done(LocalFileCode(rv));
  HeaderList headers(curl_slist_append(nullptr, "Content-Type: application/octet-stream"));
  if (!headers) return trace.done(kErrHttp);
  CURL* c = curl.get();
  if (curl_easy_setopt(c, CURLOPT_UPLOAD, 1L) != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_READFUNCTION, &ReadBody) != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_READDATA, &file) != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &DropBody) != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(file.size())) != CURLE_OK)
    return trace.done(kErrHttp);
  return trace.done(Perform(c));
}

uint32_t ZVSecMiddlewarePubFunc_WebGetFile(const char* localPath, const char* url) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_WebGetFile");
  if (!localPath || !url) return trace.done(kInvalidParameter);
  CurlPtr curl;
  uint32_t rv = NewTransfer(url, curl);
  if (rv) return trace.done(rv);
  zvplat::FileReplacer file;
  rv = BeginCallerTarget(localPath, file);
  if (rv) return trace.done(LocalFileCode(rv));
  CURL* c = curl.get();
  if (curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteBody) != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &file) != CURLE_OK)
    return trace.done(kErrHttp);
  rv = Perform(c);
  if (rv) return trace.done(rv);  // the temporary file goes, the target stays
  if (int e = file.commit(true)) {
    MLOG(zvlog::E, static_cast<uint32_t>(e), "downloaded file not put in place");
    return trace.done(kErrLocalFile);
  }
  return trace.done(kOk);
}
