"""`python -m tovi_memory_cli`."""

from ._front import main

raise SystemExit(main())
