"""Drives a program through a pseudo-terminal, for the interactive commands.

    with PtyProgram([tool, "icreate", "pd"], env=env) as p:
        p.expect("Choose one or more NVMe devices:")
        p.send(" \r")
        status = p.wait()

Everything the program writes to its terminal (standard output and standard
error both) is collected in `p.output`; expect() waits until a text appears
after the previous match.
"""
import os
import pty
import select
import signal
import subprocess
import time


class PtyProgram:
    def __init__(self, argv, env=None, rows=24, cols=120):
        self.master, slave = pty.openpty()
        import fcntl
        import struct
        import termios
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env,
                                     start_new_session=True, close_fds=True)
        os.close(slave)
        self.output = ""
        self._seen = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _read(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.master, 65536)
        except OSError:  # the program closed its terminal
            return None
        if not data:
            return None
        self.output += data.decode("utf-8", "replace")
        return True

    def expect(self, text, timeout=10):
        """Waits for text after the previous match; returns what came before it."""
        deadline = time.monotonic() + timeout
        while True:
            at = self.output.find(text, self._seen)
            if at >= 0:
                before = self.output[self._seen:at]
                self._seen = at + len(text)
                return before
            left = deadline - time.monotonic()
            if left <= 0 or self._read(left) is None:
                raise AssertionError(f"did not see {text!r}; output so far: {self.output!r}")

    def local_modes(self):
        """The terminal's local modes (ECHO, ICANON, ISIG, ...) as the program left them: the
        master side of a pseudo-terminal reads the settings of its pair."""
        import termios
        return termios.tcgetattr(self.master)[3]

    def send(self, text):
        os.write(self.master, text.encode())

    def wait(self, timeout=30):
        """Reads what is left and returns the exit status."""
        deadline = time.monotonic() + timeout
        while self._read(max(0.0, deadline - time.monotonic())) and time.monotonic() < deadline:
            pass
        return self.proc.wait(timeout=max(0.1, deadline - time.monotonic()))

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        os.close(self.master)
