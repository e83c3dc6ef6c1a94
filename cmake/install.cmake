# Install rules and package files are added with the library packaging work.
