// Answers questions about a real model pack through the program's own
// encoder, for the model checks that compare it with the reference model in
// Python (scripts/test-models).
//
// Usage: vellora_model_probe RUNTIME PUBLIC_KEY PACK_ZIP MODELS_DIR
// installs the pack (or finds it installed), opens its encoder and then reads
// one JSON request a line from standard input, answering each with one line:
//   {"tokens": TEXT}                  -> {"ids": [...]}
//   {"text": TEXT}                    -> {"embedding": [...]}
//   {"image": PATH, "tensor": OUT}    -> {"embedding": [...]}, and writes the
//        model input made from the photo to OUT (float32, little-endian)
//   {"pixels": IN}                    -> {"embedding": [...]} of a tensor file
// A failure answers {"error": MESSAGE}. The first line printed is
// {"pack": ID, "space": SPACE, "dimension": D, "pixels": P, "tokens": T}.
//
// vellora_model_probe --tokenizer clip|siglip2 DIR answers only "tokens"
// requests, with the tokenizer files in DIR and no model.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/library/model_input.h"
#include "internal/vision/encoder.h"
#include "internal/vision/pack.h"
#include "internal/vision/tokenizer.h"

namespace {

using nlohmann::json;
using namespace vellora;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(size_t(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(bytes.data(), std::streamsize(bytes.size()));
  return bytes;
}

json Embedding(const Result<vision::Vector>& v) {
  if (!v) return {{"error", v.error().message()}};
  return {{"embedding", std::vector<float>(v->begin(), v->end())}};
}

json Answer(const json& request, vision::Encoder& encoder, const vision::Tokenizer& tokenize) {
  Context ctx;
  const vision::Descriptor& model = encoder.descriptor();
  if (request.contains("tokens")) {
    return {{"ids", tokenize(request["tokens"].get<std::string>())}};
  }
  if (request.contains("text"))
    return Embedding(encoder.Text(ctx, request["text"].get<std::string>()));
  if (request.contains("image")) {
    const std::string path = request["image"].get<std::string>();
    std::string bytes = ReadAll(path);
    auto input = library::ModelInput(bytes, path, model);
    if (!input) return {{"error", input.error().message()}};
    std::vector<float> pixels = std::move(*input);
    std::ofstream out(request["tensor"].get<std::string>(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(pixels.data()), std::streamsize(pixels.size() * 4));
    if (!out) return {{"error", "cannot write the tensor file"}};
    return Embedding(encoder.ImagePixels(ctx, pixels));
  }
  if (request.contains("pixels")) {
    std::string bytes = ReadAll(request["pixels"].get<std::string>());
    std::vector<float> pixels(bytes.size() / 4);
    std::copy_n(bytes.data(), pixels.size() * 4, reinterpret_cast<char*>(pixels.data()));
    return Embedding(encoder.ImagePixels(ctx, pixels));
  }
  return {{"error", "unknown request"}};
}

Result<vision::Tokenizer> TokenizerIn(const std::string& model, const std::string& dir) {
  if (model == "clip")
    return vision::newCLIP(ReadAll(dir + "/vocab.json"), ReadAll(dir + "/merges.txt"));
  return vision::newSigLIP(ReadAll(dir + "/tokenizer.model"));
}

int TokensOnly(const std::string& model, const std::string& dir) {
  auto tokenizer = TokenizerIn(model, dir);
  if (!tokenizer) {
    std::fprintf(stderr, "tokenizer: %s\n", tokenizer.error().message().c_str());
    return 1;
  }
  std::cout << json{{"tokenizer", model}} << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    json answer;
    try {
      answer = {{"ids", (*tokenizer)(json::parse(line)["tokens"].get<std::string>())}};
    } catch (const std::exception& e) {
      answer = {{"error", e.what()}};
    }
    std::cout << answer << std::endl;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--tokenizer") return TokensOnly(argv[2], argv[3]);
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s RUNTIME PUBLIC_KEY PACK_ZIP MODELS_DIR\n", argv[0]);
    return 2;
  }
  Context ctx;
  auto pack = vision::Install(ctx, argv[3], argv[4], argv[2], "", nullptr);
  if (!pack) {
    std::fprintf(stderr, "install: %s\n", pack.error().message().c_str());
    return 1;
  }
  auto encoder = vision::OpenEncoder(ctx, argv[1], *pack);
  if (!encoder) {
    std::fprintf(stderr, "open: %s\n", encoder.error().message().c_str());
    return 1;
  }
  const vision::Descriptor& model = *pack->descriptor;
  Result<vision::Tokenizer> tokenizer = TokenizerIn(std::string(model.id), pack->directory);
  if (!tokenizer) {
    std::fprintf(stderr, "tokenizer: %s\n", tokenizer.error().message().c_str());
    return 1;
  }
  std::cout << json{{"pack", pack->id},
                    {"space", pack->space},
                    {"dimension", model.dimension},
                    {"pixels", model.pixels},
                    {"tokens", model.tokens}}
            << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    json answer;
    try {
      answer = Answer(json::parse(line), **encoder, *tokenizer);
    } catch (const std::exception& e) {
      answer = {{"error", e.what()}};
    }
    std::cout << answer.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
  }
  return (*encoder)->Close() ? 0 : 1;
}
