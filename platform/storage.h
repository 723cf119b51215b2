// What holds a file, as far as the system tells before a byte is read. The
// sparing road weighs it before timing any read: a disk in the machine
// stays one however busy the machine is, and the time other work makes its
// reads wait must not make it look like storage a network away.
#pragma once

// LocalDisk: a disk in the machine (a block device neither removable nor
// behind USB or a card slot, the disks under a volume manager or a RAID,
// memory, or a loop device over a file on one of those). RemovableDisk: a
// card, or a disk behind USB. NetworkOrFuse: a network file system or
// block device, or a FUSE file system, which may be either. Unknown: the
// system does not say (other systems, a device it cannot place).
enum class StorageClass { LocalDisk, RemovableDisk, NetworkOrFuse, Unknown };
