#pragma once
// Managed values, one per type, looked up by type. Values live until the store ends.
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace quenda {

class StateStore {
public:
    // Constructs a T from args under its type; false (and nothing changes) when the type is taken.
    template <class T, class... Args>
    bool manage(Args&&... args) {
        std::lock_guard<std::mutex> l(mutex_);
        auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)));
        if (inserted) it->second = std::make_shared<T>(std::forward<Args>(args)...);
        return inserted;
    }

    template <class T>
    T* try_get() {
        std::lock_guard<std::mutex> l(mutex_);
        auto it = values_.find(std::type_index(typeid(T)));
        return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace quenda
