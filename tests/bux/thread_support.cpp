/*
 * Builds a pooled token that counts its own dealloc through a bare pointer, so the counter must
 * outlive the release pool that holds the token.
 */
#include "thread_support.h"

namespace {

class ThreadSupportToken : public BUXBObject {
    BUX_CLASS(ThreadSupportToken, BUXBObject)

public:
    std::atomic<int>* deallocs = nullptr;
    void dealloc() override {
        if (deallocs) ++*deallocs;
        super::dealloc();
    }
};

}  // namespace

BUX_IMPLEMENT_CLASS(ThreadSupportToken);

void threaded::autoreleaseCountedToken(std::atomic<int>* deallocs) {
    ThreadSupportToken* token = ThreadSupportToken::alloc();
    token->deallocs = deallocs;
    token->autorelease();
}
