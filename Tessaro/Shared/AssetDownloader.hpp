#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <variant>

#include "Platform/Net/HttpClient.hpp"
#include "Platform/Runtime/Error.hpp"
#include "Tessaro/Shared/AppLogger.hpp"

namespace tessaro {

// Fetches single files (assets) from plain http(s) addresses into a local cache location, or
// their bytes into memory. Unlike the model hub client it lists nothing, sends no authorisation
// and does not retry; the HTTP client passed in decides time-outs and proxies. Operations share
// no state; two of them for the same destination are not coordinated.
namespace AssetDownloader {

// Writes fetched bytes to the destination; may throw.
using DataWriter = std::function<void(const std::string& bytes, const std::filesystem::path& destination)>;
// Puts a downloaded file (source) at the destination; may throw.
using FileMover = std::function<void(const std::filesystem::path& source, const std::filesystem::path& destination)>;

// Writes the bytes to a temporary file beside the destination, flushes it and renames it into
// place, so a half-written file never carries the destination's name.
void defaultDataWriter(const std::string& bytes, const std::filesystem::path& destination);
// Removes whatever exists at the destination, then moves the source there (copying when the
// two lie on different file systems).
void defaultFileMover(const std::filesystem::path& source, const std::filesystem::path& destination);

// How the body reaches the destination: into memory and through a writer, or into a temporary
// file (in the destination's folder) that a mover puts in place.
struct TransferMode {
  struct Data {
    DataWriter writer;
  };
  struct File {
    FileMover mover;
  };
  static TransferMode data(DataWriter writer = defaultDataWriter) { return {Data{std::move(writer)}}; }
  static TransferMode file(FileMover mover = defaultFileMover) { return {File{std::move(mover)}}; }

  std::variant<Data, File> value;
};

struct Descriptor {
  std::string description;             // human-readable name, used in log entries and errors
  std::string remoteURL;               // where the asset is fetched from
  std::filesystem::path destinationURL;  // where it is stored
  bool skipIfExists = false;           // when something exists at the destination, fetch nothing
  TransferMode transferMode = TransferMode::file();
};

enum class ErrorCase { invalidResponse };

// "Unexpected response (status <code>) while downloading <description>"; the status is -1 when
// the answer was not an HTTP response (an address of another scheme).
class Error : public platform::CaseError<ErrorCase> {
 public:
  static Error invalidResponse(std::string description, long statusCode);
  const std::string& description() const { return description_; }
  long statusCode() const { return statusCode_; }

 private:
  Error(std::string description, long statusCode);
  std::string description_;
  long statusCode_;
};

// Makes sure the asset is at its destination and returns the destination. Failures:
// Error::invalidResponse for a status outside 200...299 (nothing is written then); HTTP,
// file-system, writer and mover errors pass on unchanged. Blocking; any thread.
std::filesystem::path ensure(const Descriptor& descriptor, const platform::net::HttpClient& session,
                             const AppLogger& logger);

// The body of a GET of `url`. Failures as for ensure().
std::string fetchData(const std::string& url, const std::string& description,
                      const platform::net::HttpClient& session, const AppLogger& logger);

}  // namespace AssetDownloader

}  // namespace tessaro
