#!/usr/bin/python3
"""A file system that keeps only what was synced, for tests of power cuts.

    zasilanie.py BACKING MOUNTPOINT SOCKET

Every operation on MOUNTPOINT is passed through to the folder BACKING. Beside the live tree the
layer keeps the durable one, as a disk would after a power cut: fsync of a file makes the
file's present content durable (for the file itself, whatever its names), fsync of a folder
makes the folder's present entries durable (each file with the content last synced, or empty).
Nothing else ever is: a write, a creation, a rename or an unlink nobody synced is lost.

Commands, one line each on the Unix socket SOCKET, one line of answer:
    uzbroj K   the cut comes after K more changes: the next one and every operation after it
               fails with EIO, as a disk without power gives nothing back
    uzbroj K nazwy
               the same, and at the cut every folder's entries are kept as they are then (a
               journal that wrote the names while the data waited): names nobody synced
               survive, each file with its last synced content or empty
    stan       "<changes so far> <1 when cut, else 0> <the change that was cut>"
    przywroc   the live tree becomes the durable one (the cut's aftermath, once the program
               on it is dead); then everything in it counts as durable and the power is back

Changes: write, truncate, create, mkdir, unlink, rmdir, rename, link, symlink, chmod, chown,
utimens, fsync (of a file or a folder).
"""
import errno
import os
import shutil
import socket
import stat
import sys
import threading
import time

import fusepy  # Debian's python3-fusepy

# Operations still answered after a cut: the dead program's descriptors are closed.
_PO_ODCIECIU = {"release", "releasedir", "flush"}


class Warstwa:
    use_ns = True

    def __init__(self, tlo):
        self.tlo = os.path.realpath(tlo)
        self.blokada = threading.RLock()
        self.licznik = 0
        self.uzbrojona = None
        self.nazwy = False
        self.odciete = False
        self.opis = ""
        self._wszystko_trwale()

    # --- the durable tree -----------------------------------------------------------------

    def _wszystko_trwale(self):
        """What is in the backing folder now is all durable (a fresh start, after a restore)."""
        self.ids = {}  # inode of the backing file -> our identity of the file
        self.nastepny = 0
        self.dane = {}  # identity -> (content, modification time in ns) at its last fsync
        self.katalogi = {}  # folder ("" the root) -> {name: ("k", mode) | ("p", identity, mode)}
        sciezki = {}
        for folder, _, _ in os.walk(self.tlo):
            rel = os.path.relpath(folder, self.tlo)
            sciezki |= self._utrwal_katalog("" if rel == "." else rel)
        for ident, sciezka in sciezki.items():
            with open(sciezka, "rb") as f:
                self.dane[ident] = (f.read(), os.stat(sciezka).st_mtime_ns)

    def _id(self, st, nowy=False):
        if nowy or st.st_ino not in self.ids:
            self.ids[st.st_ino] = self.nastepny
            self.nastepny += 1
        return self.ids[st.st_ino]

    def _utrwal_katalog(self, rel):
        """The folder's present entries become durable; returns {identity: path} of its files."""
        wpisy, pliki = {}, {}
        with os.scandir(os.path.join(self.tlo, rel)) as it:
            for e in it:
                st = e.stat(follow_symlinks=False)
                if stat.S_ISDIR(st.st_mode):
                    wpisy[e.name] = ("k", stat.S_IMODE(st.st_mode))
                elif stat.S_ISREG(st.st_mode):
                    ident = self._id(st)
                    pliki[ident] = e.path
                    wpisy[e.name] = ("p", ident, stat.S_IMODE(st.st_mode))
        self.katalogi[rel] = wpisy
        return pliki

    def _utrwal_plik(self, fd):
        st = os.fstat(fd)
        # The program's descriptor may be write-only: the file opened again for reading.
        with open("/proc/self/fd/%d" % fd, "rb") as f:
            self.dane[self._id(st)] = (f.read(), st.st_mtime_ns)

    def przywroc(self):
        for nazwa in os.listdir(self.tlo):
            sciezka = os.path.join(self.tlo, nazwa)
            if os.path.isdir(sciezka) and not os.path.islink(sciezka):
                shutil.rmtree(sciezka)
            else:
                os.unlink(sciezka)
        self._odtworz("")
        self.licznik, self.uzbrojona, self.odciete, self.opis = 0, None, False, ""
        self._wszystko_trwale()

    def _odtworz(self, rel):
        for nazwa, wpis in self.katalogi.get(rel, {}).items():
            sciezka = os.path.join(self.tlo, rel, nazwa)
            if wpis[0] == "k":
                os.mkdir(sciezka, wpis[1])
                self._odtworz(os.path.join(rel, nazwa))
                os.chmod(sciezka, wpis[1])
            else:
                tresc, czas = self.dane.get(wpis[1], (b"", None))
                with open(sciezka, "wb") as f:
                    f.write(tresc)
                os.chmod(sciezka, wpis[2])
                if czas is not None:
                    os.utime(sciezka, ns=(czas, czas))

    # --- control ----------------------------------------------------------------------------

    def polecenie(self, slowa):
        with self.blokada:
            if slowa[:1] == ["uzbroj"] and len(slowa) in (2, 3):
                self.uzbrojona = int(slowa[1])
                self.nazwy = slowa[2:] == ["nazwy"]
                return "ok"
            if slowa == ["stan"]:
                return "%d %d %s" % (self.licznik, int(self.odciete), self.opis)
            if slowa == ["przywroc"]:
                self.przywroc()
                return "ok"
        return "nieznane polecenie"

    def _zmiana(self, *opis):
        if self.uzbrojona is not None:
            if self.uzbrojona == 0:
                self.odciete = True
                self.opis = " ".join(str(s) for s in opis)
                if self.nazwy:
                    for folder, _, _ in os.walk(self.tlo):
                        rel = os.path.relpath(folder, self.tlo)
                        self._utrwal_katalog("" if rel == "." else rel)
                raise OSError(errno.EIO, "odcięte zasilanie")
            self.uzbrojona -= 1
        self.licznik += 1

    def __call__(self, op, *args):
        with self.blokada:
            if self.odciete and op not in _PO_ODCIECIU:
                raise fusepy.FuseOSError(errno.EIO)
            metoda = getattr(self, op, None)
            if metoda is None:
                raise fusepy.FuseOSError(errno.ENOSYS)
            return metoda(*args)

    # --- the file system: everything passed to the backing folder -------------------------

    def _p(self, path):
        return self.tlo + path

    def getattr(self, path, fi=None):
        st = os.fstat(fi.fh) if fi else os.lstat(self._p(path))
        return {"st_mode": st.st_mode, "st_nlink": st.st_nlink, "st_uid": st.st_uid, "st_gid": st.st_gid,
                "st_size": st.st_size, "st_atime": st.st_atime_ns, "st_mtime": st.st_mtime_ns,
                "st_ctime": st.st_ctime_ns}

    def access(self, path, amode):
        if not os.access(self._p(path), amode):
            raise fusepy.FuseOSError(errno.EACCES)

    def readlink(self, path):
        return os.readlink(self._p(path))

    def statfs(self, path):
        sv = os.statvfs(self._p(path))
        return {k: getattr(sv, k) for k in ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree",
                                             "f_files", "f_flag", "f_frsize", "f_namemax")}

    def opendir(self, path):
        return 0

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._p(path))

    def releasedir(self, path, fh):
        return 0

    def open(self, path, fi):
        if fi.flags & os.O_TRUNC:
            self._zmiana("open O_TRUNC", path)
        fi.fh = os.open(self._p(path), fi.flags)
        return 0

    def create(self, path, mode, fi):
        self._zmiana("create", path)
        byl = os.path.lexists(self._p(path))
        fi.fh = os.open(self._p(path), fi.flags | os.O_CREAT, mode)
        self._id(os.fstat(fi.fh), nowy=not byl)
        return 0

    def read(self, path, size, offset, fi):
        return os.pread(fi.fh, size, offset)

    def write(self, path, data, offset, fi):
        self._zmiana("write", path, len(data), offset)
        return os.pwrite(fi.fh, data, offset)

    def truncate(self, path, length, fi=None):
        self._zmiana("truncate", path, length)
        if fi:
            os.ftruncate(fi.fh, length)
        else:
            os.truncate(self._p(path), length)

    def flush(self, path, fi):
        return 0

    def release(self, path, fi):
        os.close(fi.fh)
        return 0

    def fsync(self, path, datasync, fi):
        self._zmiana("fsync", path)
        self._utrwal_plik(fi.fh)
        return 0

    def fsyncdir(self, path, datasync, fh):
        self._zmiana("fsyncdir", path)
        self._utrwal_katalog(path.lstrip("/"))
        return 0

    def mkdir(self, path, mode):
        self._zmiana("mkdir", path)
        os.mkdir(self._p(path), mode)

    def rmdir(self, path):
        self._zmiana("rmdir", path)
        os.rmdir(self._p(path))

    def unlink(self, path):
        self._zmiana("unlink", path)
        os.unlink(self._p(path))

    def rename(self, old, new):
        self._zmiana("rename", old, new)
        os.rename(self._p(old), self._p(new))

    def link(self, target, source):
        self._zmiana("link", target, source)
        os.link(self._p(source), self._p(target))

    def symlink(self, target, source):
        self._zmiana("symlink", target, source)
        os.symlink(source, self._p(target))

    def chmod(self, path, mode):
        self._zmiana("chmod", path)
        os.chmod(self._p(path), mode)

    def chown(self, path, uid, gid):
        self._zmiana("chown", path)
        os.chown(self._p(path), uid, gid)

    def utimens(self, path, times=None):
        self._zmiana("utimens", path)
        if not times:
            return os.utime(self._p(path))
        # The nanoseconds may carry UTIME_NOW or UTIME_OMIT.
        st = os.lstat(self._p(path))
        ns = []
        for czas, obecny in zip(times, (st.st_atime_ns, st.st_mtime_ns)):
            nsek = czas % 10**9
            ns.append(time.time_ns() if nsek == (1 << 30) - 1 else obecny if nsek == (1 << 30) - 2 else czas)
        os.utime(self._p(path), ns=tuple(ns))


def _sluchaj(warstwa, sciezka):
    serwer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    serwer.bind(sciezka)
    serwer.listen(4)
    while True:
        polaczenie, _ = serwer.accept()
        with polaczenie, polaczenie.makefile("rw") as f:
            for linia in f:
                f.write(warstwa.polecenie(linia.split()) + "\n")
                f.flush()


def main():
    tlo, punkt, gniazdo = sys.argv[1:4]
    warstwa = Warstwa(tlo)
    threading.Thread(target=_sluchaj, args=(warstwa, gniazdo), daemon=True).start()
    # No caching in the kernel: a restore changes the backing folder under the mount.
    # hard_remove: a file removed while open is gone, not renamed to a hidden name.
    fusepy.FUSE(warstwa, punkt, foreground=True, nothreads=False, raw_fi=True, hard_remove=True, big_writes=True,
                entry_timeout=0, attr_timeout=0, negative_timeout=0, fsname="zasilanie")


if __name__ == "__main__":
    main()
