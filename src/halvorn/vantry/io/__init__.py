"""Request and result records of the workflow engine.

Module `interface` (Python): the requests a host sends to the engine
(`SessionStart`, `SessionNext`, `SessionPrevious`, `SessionAbort`), the
answers it gets back (`RequestReturnValueSuccess`,
`RequestReturnValueException`, both `RequestReturnValue`), and
`WorkflowResult`, what a finished workflow produced.
"""
