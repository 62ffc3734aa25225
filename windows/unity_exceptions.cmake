# Sources of the Windows compile that are compiled alone instead of in a batch, each with why.
# (None today: every source shares a batch.)
