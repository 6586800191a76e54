/*
 * Binds a model store to the current thread for a scope: the binding swaps its store into a
 * thread-local and puts the previous one back on destruction, so bindings nest, and
 * requireModelStore throws while none is bound.
 */
#include <utility>

#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"

namespace vocalith {

namespace {
thread_local std::shared_ptr<PocketTtsModelStore> boundStore;
}

PocketTtsSynthesizer::ContextBinding::ContextBinding(std::shared_ptr<PocketTtsModelStore> store)
    : previous_(std::exchange(boundStore, std::move(store))) {}

PocketTtsSynthesizer::ContextBinding::~ContextBinding() { boundStore = std::move(previous_); }

std::shared_ptr<PocketTtsModelStore> PocketTtsSynthesizer::requireModelStore() {
    if (!boundStore) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    return boundStore;
}

}  // namespace vocalith
