/*
 * Fetches one resource per call, into memory or onto disk. ensure() prepares the destination's
 * folder and lets the descriptor's transfer mode select a fetchInto overload: one passes the body
 * to a writer, the other downloads beside the destination and passes that file to a mover. Both
 * check the status before the writer or mover runs, so a refused answer leaves an existing
 * destination as it was.
 */
#include "Tessaro/Shared/AssetDownloader.hpp"

#include <system_error>

#include "Platform/Net/Url.hpp"
#include "Platform/Runtime/Folders.hpp"
#include "Platform/Runtime/RandomUUID.hpp"
#include "Platform/Runtime/WritableFile.hpp"

namespace tessaro::AssetDownloader {

namespace fs = std::filesystem;
using platform::net::HttpErrorCase;
using platform::net::HttpResponse;

namespace {

// A fresh name beside `destination`, in the same folder so the final rename stays on one file
// system.
fs::path temporarySibling(const fs::path& destination) {
  // "model.bin" becomes ".model.bin.partial-" plus a random UUID, so simultaneous downloads into
  // one folder get separate temporary files.
  std::string name = ".";
  name += destination.filename().string();
  name += ".partial-";
  name += platform::randomUUIDString();
  return destination.parent_path() / name;
}

// Reports a failed removal through the error code instead of throwing, so cleanup in a catch block
// does not replace the original exception.
void removeQuietly(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
}

// Runs a request; an address the HTTP client does not speak (not http or https) is an answer
// that is not an HTTP response.
template <typename Request>
HttpResponse request(const std::string& description, Request&& send) {
  try {
    return send();
  } catch (const platform::net::HttpError& error) {
    // The value -1 cannot be confused with a real HTTP status. Other client errors are rethrown
    // unchanged.
    if (error.kind() == HttpErrorCase::unsupportedScheme) throw Error::invalidResponse(description, -1);
    throw;
  }
}

void requireSuccess(const HttpResponse& response, const std::string& description) {
  if (!response.succeeded()) throw Error::invalidResponse(description, response.status);
}

void fetchInto(const Descriptor& descriptor, const TransferMode::Data& mode, const platform::net::HttpClient& session) {
  const auto response =
      request(descriptor.description, [&] { return session.get(descriptor.remoteURL); });
  requireSuccess(response, descriptor.description);
  mode.writer(response.body, descriptor.destinationURL);
}

void fetchInto(const Descriptor& descriptor, const TransferMode::File& mode, const platform::net::HttpClient& session) {
  // Named outside the try block so that the handler and the normal path can both remove it.
  const fs::path downloaded = temporarySibling(descriptor.destinationURL);
  try {
    const auto response =
        request(descriptor.description, [&] { return session.download(descriptor.remoteURL, downloaded); });
    requireSuccess(response, descriptor.description);
    mode.mover(downloaded, descriptor.destinationURL);
  } catch (...) {
    removeQuietly(downloaded);  // a refused answer or a failed move leaves no stray file
    throw;
  }
  removeQuietly(downloaded);  // a mover that copied leaves the source behind
}

}  // namespace

// The base class is initialised first and reads the description for its message; only then is the
// string moved into the field.
Error::Error(std::string description, long statusCode)
    : CaseError(ErrorCase::invalidResponse, "Unexpected response (status " + std::to_string(statusCode) +
                                                ") while downloading " + description),
      description_(std::move(description)),
      statusCode_(statusCode) {}

Error Error::invalidResponse(std::string description, long statusCode) {
  return Error(std::move(description), statusCode);
}

void defaultDataWriter(const std::string& bytes, const fs::path& destination) {
  const fs::path partial = temporarySibling(destination);
  try {
    if (!platform::createEmptyFile(partial)) {
      throw std::system_error(errno, std::generic_category(), "cannot create " + partial.string());
    }
    platform::WritableFile file(partial);
    file.write(bytes.data(), bytes.size());
    // Flushing comes before the rename, so that the final name is not given to a file whose bytes
    // have yet to reach the disk.
    file.synchronize();
    file.close();
    fs::rename(partial, destination);
  } catch (...) {
    removeQuietly(partial);
    throw;
  }
}

void defaultFileMover(const fs::path& source, const fs::path& destination) {
  // symlink_status looks at the link itself, so a dangling symlink counts as present and is
  // removed; exists() on the path alone would follow it and report nothing. remove_all also clears
  // a directory, which a file could not replace by renaming.
  if (fs::exists(fs::symlink_status(destination))) fs::remove_all(destination);
  std::error_code renameError;
  fs::rename(source, destination, renameError);
  if (!renameError) return;
  // Only a move between file systems falls back to copying; another failure, such as a missing
  // permission, is thrown with both paths.
  if (renameError != std::errc::cross_device_link) {
    throw fs::filesystem_error("cannot move downloaded file", source, destination, renameError);
  }
  // The source is removed last, so it is still there if the copy throws.
  fs::copy_file(source, destination);
  fs::remove(source);
}

fs::path ensure(const Descriptor& descriptor, const platform::net::HttpClient& session, const AppLogger& logger) {
  // Only presence counts: an empty or outdated file also ends the call here, with no request and
  // no log entry.
  if (descriptor.skipIfExists && fs::exists(descriptor.destinationURL)) return descriptor.destinationURL;
  // Must precede the transfer, because the temporary files are created in this folder.
  platform::folders::createDirectories(descriptor.destinationURL.parent_path());
  logger.info("Downloading " + descriptor.description + "\u2026");
  // The lambda is compiled for both alternatives of the variant, so a new transfer mode needs its
  // own fetchInto overload before this line builds.
  std::visit([&](const auto& mode) { fetchInto(descriptor, mode, session); }, descriptor.transferMode.value);
  logger.info("Cached " + descriptor.description + " at " + descriptor.destinationURL.string());
  return descriptor.destinationURL;
}

// Uses the same status check as ensure(), so the body of an error answer is not returned as data.
std::string fetchData(const std::string& url, const std::string& description, const platform::net::HttpClient& session,
                      const AppLogger& logger) {
  // Credentials inside an address never reach the log.
  logger.debug("Fetching " + description + " from " + platform::net::redactCredentials(url));
  const auto response = request(description, [&] { return session.get(url); });
  requireSuccess(response, description);
  return response.body;
}

}  // namespace tessaro::AssetDownloader
