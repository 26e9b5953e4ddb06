"""Request and result records of the workflow engine."""
