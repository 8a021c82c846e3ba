"""OSError subclasses: an operating-system error behind a save or a load is
raised as the built-in subclass for its errno, with errno set and the text
unchanged; every other failure stays a plain OSError with errno None."""

import errno
import os
import subprocess
import sys
import textwrap

import pytest

import tovi_memory_core as core

S = core.SemanticVectorIndex
MODULE_DIR = os.path.dirname(core.__file__)


def os_text(prefix, context, code):
    return f"{prefix}{context}\n\nCaused by:\n    {os.strerror(code)} (os error {code})"


def save_to(path):
    return lambda: S(1, 0).persist_index(path)


def load_from(path):
    return lambda: S.load_index(path, 1)


def link_loop(d):
    os.symlink(d / "b", d / "a")
    os.symlink(d / "a", d / "b")
    return str(d / "a")


def file_as_directory(d):
    (d / "f").write_text("[]")
    return str(d / "f" / "x.json")


# (what is at the path, the call, the expected class, errno, the message's context)
CASES = [
    (lambda d: str(d / "no" / "a.json"), save_to, FileNotFoundError, errno.ENOENT, ("保存失败: ", "创建文件失败")),
    (file_as_directory, save_to, NotADirectoryError, errno.ENOTDIR, ("保存失败: ", "创建文件失败")),
    (lambda d: str(d), save_to, IsADirectoryError, errno.EISDIR, ("保存失败: ", "创建文件失败")),
    (lambda d: str(d), load_from, IsADirectoryError, errno.EISDIR, ("加载失败: ", "打开文件失败")),
    (link_loop, load_from, OSError, errno.ELOOP, ("加载失败: ", "打开文件失败")),
    (link_loop, save_to, OSError, errno.ELOOP, ("保存失败: ", "创建文件失败")),
    (lambda d: str(d / ("x" * 300)), save_to, OSError, errno.ENAMETOOLONG, ("保存失败: ", "创建文件失败")),
    (lambda d: (os.mkfifo(d / "fifo"), str(d / "fifo"))[1], save_to, OSError, errno.ENXIO,
     ("保存失败: ", "创建文件失败")),
]


@pytest.mark.parametrize("place, call, expected, code, context", CASES)
def test_os_error_is_raised_as_its_subclass(tmp_path, place, call, expected, code, context):
    with pytest.raises(OSError) as caught:
        call(place(tmp_path))()
    e = caught.value
    assert type(e) is expected
    assert e.errno == code
    # One argument, the text as before: str() is not rewritten to "[Errno N] ...".
    assert str(e) == os_text(*context, code)
    assert e.args == (str(e),)
    assert e.strerror is None and e.filename is None and e.filename2 is None


def test_permission_denied_is_permission_error(tmp_path):
    # Run as an unprivileged user when the tests run as root, who is never denied;
    # that user must reach the directory.
    tmp_path.chmod(0o777)
    for parent in tmp_path.parents:
        if str(parent).startswith("/tmp/") and parent.stat().st_mode & 0o005 != 0o005:
            parent.chmod(parent.stat().st_mode | 0o005)
    (tmp_path / "secret.json").write_text("[]")
    (tmp_path / "secret.json").chmod(0o000)
    (tmp_path / "readonly").mkdir(mode=0o555)
    code = textwrap.dedent(f"""
        import os, sys
        sys.path.insert(0, {MODULE_DIR!r})
        import tovi_memory_core as core
        if os.geteuid() == 0:
            os.setgid(65534); os.setuid(65534)
        for call in (lambda: core.SemanticVectorIndex.load_index("secret.json", 1),
                     lambda: core.SemanticVectorIndex(1, 0).persist_index("readonly/new.json")):
            try:
                call()
            except OSError as e:
                print(type(e).__name__, e.errno, repr(str(e)))
        """)
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        f"PermissionError {errno.EACCES} {os_text('加载失败: ', '打开文件失败', errno.EACCES)!r}",
        f"PermissionError {errno.EACCES} {os_text('保存失败: ', '创建文件失败', errno.EACCES)!r}",
    ]


@pytest.mark.parametrize("content, path_suffix", [
    ('[1', ""),                                                                   # a format error
    ('[{"id":7,"vector":[1,2],"description":"","importance":1,"tags":""}]', ""),  # a wrong length
    ("[]", "\0"),                                                                 # a NUL in the path
])
def test_other_failures_stay_plain_os_errors(tmp_path, content, path_suffix):
    path = tmp_path / "index.json"
    path.write_text(content)
    with pytest.raises(OSError) as caught:
        S.load_index(str(path) + path_suffix, 1)
    assert type(caught.value) is OSError
    assert caught.value.errno is None and caught.value.strerror is None
