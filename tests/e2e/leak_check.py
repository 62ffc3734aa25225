"""The leak check of helper-program runs in a test process: each command's first run is checked,
its repeats are not.

The check at a sanitizer-built program's exit costs about half of a short run's CPU (a scan of
the program's globals: 50 MB in the statically linked zolvactl), and a test file runs the same
commands dozens of times. The programs' own tests (zolvactl/, simhost/tool/) check every run.
(zolva-simhost has the sanitizers only in a build with ZOLVA_SANITIZE_SIMHOST; without them the
options are not read.)"""

import os

# (program, first two words of the command: "list pd", "create vd") of the runs checked so far.
LEAK_CHECKED = set()


def leak_check_env(program, args, env=None):
    """The environment (a copy of env, default os.environ) of a run of PROGRAM with ARGS: the
    leak check off if its command ran in this process before."""
    env = dict(os.environ if env is None else env)
    command = (os.path.basename(program), *tuple(a for a in args if not a.startswith("-"))[:2])
    if command in LEAK_CHECKED:
        options = [o for o in env.get("ASAN_OPTIONS", "").split(":")
                   if o and not o.startswith("detect_leaks=")]
        env["ASAN_OPTIONS"] = ":".join(options + ["detect_leaks=0"])
    else:
        LEAK_CHECKED.add(command)
    return env
