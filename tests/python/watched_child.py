"""What the tests that run oversized calls in a child process watch it by."""

# A child whose resident memory passes this is killed: its refusal did not come in time.
RSS_LIMIT = 3 << 30


def rss_bytes(pid):
    """The process's resident memory in bytes; 0 once it has gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0
