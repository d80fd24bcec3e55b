module jsonreader

go 1.19
