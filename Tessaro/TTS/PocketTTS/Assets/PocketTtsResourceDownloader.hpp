#pragma once

#include <filesystem>
#include <stop_token>
#include <string>

#include "Tessaro/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"

namespace tessaro {

// Keeps a local copy of the text-to-speech repository in a cache folder of its own,
// <caches>/tessaro/Models/pocket-tts: the repository through the model store's download when a
// required entry is missing, and the Mimi encoder (voice cloning only, left out of the
// repository download) file by file through the hub's listing. Holds nothing in memory; all
// operations block the calling thread (any thread) and stop early on `stop` with
// platform::CancellationError.
struct PocketTtsResourceDownloader {
  // The repository folder once cond_step, flowlm_step, flow_decoder, mimi_decoder_v2 (.mlmodelc)
  // and constants_bin exist in it; downloads the repository when any is missing.
  static std::filesystem::path ensureModels(std::stop_token stop = {});

  // The folder mimi_encoder.mlmodelc inside the repository folder, downloading it when missing.
  // The files are fetched into the sibling "mimi_encoder.mlmodelc.partial" (files already there
  // are kept for the next attempt), which is renamed into place only when every listed file is
  // present, so an interrupted download never counts as present. Every listed path is checked
  // to stay inside the folder before anything is requested or written (UnsafePathError). One
  // encoder download runs at a time in the process; a second caller waits for it.
  static std::filesystem::path ensureMimiEncoder(std::stop_token stop = {});

  // PocketTtsConstantsLoader::load and loadVoice of the folder, unchanged.
  static PocketTtsConstantsBundle ensureConstants(const std::filesystem::path& repoDirectory);
  static PocketTtsVoiceData ensureVoice(const std::string& voice, const std::filesystem::path& repoDirectory);

 private:
  // <caches>/tessaro, created with missing parents when nothing exists there.
  static std::filesystem::path cacheDirectory();
  static void downloadMimiEncoder(const std::filesystem::path& repoDirectory, std::stop_token stop);
};

}  // namespace tessaro
