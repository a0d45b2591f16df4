// The driver library is assembled from the subsystem archives.
