// A range-for over the elements of a qel_queue, head to tail:
//   for (ds_event_tag_t *tag : in_queue<ds_event_tag_t>(&spec->tags)) ...
// The loop must not take the current element off the queue.
#pragma once

#include <qel/qel_queue.h>

namespace wob::ds {

template <typename T>
class QueueRange {
public:
    class iterator {
    public:
        explicit iterator(void *e) : e_(e) {}
        T *operator*() const { return static_cast<T *>(e_); }
        iterator &operator++() {
            e_ = qel_queue_get_next(e_);
            return *this;
        }
        bool operator!=(const iterator &o) const { return e_ != o.e_; }

    private:
        void *e_;
    };
    explicit QueueRange(const qel_queue *q) : q_(const_cast<qel_queue *>(q)) {}
    iterator begin() const { return iterator(qel_queue_peek_head(q_)); }
    iterator end() const { return iterator(nullptr); }

private:
    qel_queue *q_;
};

template <typename T>
QueueRange<T> in_queue(const qel_queue *q) {
    return QueueRange<T>(q);
}

}  // namespace wob::ds
