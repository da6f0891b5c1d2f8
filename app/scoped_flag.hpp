#pragma once

// Sets a flag for as long as it lives: a handler that lets the toolkit process events marks that it is running,
// and the mark goes when the handler ends, also by an exception.
class ScopedFlag {
public:
    explicit ScopedFlag(bool& flag) : m_flag(flag) { m_flag = true; }
    ~ScopedFlag() { m_flag = false; }
    ScopedFlag(const ScopedFlag&) = delete;
    ScopedFlag& operator=(const ScopedFlag&) = delete;

private:
    bool& m_flag;
};
